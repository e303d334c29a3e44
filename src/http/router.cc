/*
 * Takes a request from its raw target to an answer. ParseTarget fills the path and parameters,
 * Decide asks the gate and then looks the path up in the table of the method, and RunHandler calls
 * the handler of the route found. Decide itself runs no handler: the caller gets either a route or
 * a finished answer, and picks the thread from the route's `runs`.
 */
#include "http/router.h"

#include <exception>

#include "zorvik/log/logger.h"

namespace agent::http {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Needs two characters after the percent sign. "%41" becomes "A", while "%4" at the end and
    // "%zz" stay as they are. Decoded output is not read again, so "%2541" gives "%41".
    if (c == '%' && i + 2 < s.size()) {
      const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // An escaped "%2B" was handled above and stays a plus sign even where '+' means a space.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

Answer Text(int status, std::string body) { return Answer{status, kText, std::move(body)}; }

void ReportFailure(const Request& req, const char* what) {
  STDLOGF("[http][recovery] %s %s: handler failed: %s", req.method.c_str(), req.path.c_str(), what);
}

}  // namespace

bool Request::HasParam(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return true;
  }
  return false;
}

std::optional<std::string> Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

bool ParseTarget(std::string_view target, Request* req) {
  // Refused before req is touched, so its old contents remain.
  if (target.empty() || target[0] != '/') return false;
  const size_t q = target.find('?');
  // The split at '?' comes before decoding, so an escaped "%3F" stays part of the path.
  req->path = Decode(target.substr(0, q), false);
  req->params.clear();
  if (q == std::string_view::npos) return true;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the last pair would be read again without
    // end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives key "a" and value "b=c". A pair without '=' has an
    // empty value but still counts for HasParam; "=5" has no key and is dropped.
    const size_t eq = pair.find('=');
    std::string key = Decode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : Decode(pair.substr(eq + 1), true);
    if (!key.empty()) req->params.emplace_back(std::move(key), std::move(value));
  }
  return true;
}

void Router::Get(const std::string& path, Handler h, Runs runs) {
  // A path registered again replaces its earlier route, also across Get and GetChanging, which
  // share this table.
  get_[path] = Route{std::move(h), runs, false};
}

void Router::GetChanging(const std::string& path, Handler h, Runs runs) {
  get_[path] = Route{std::move(h), runs, true};
}

void Router::Post(const std::string& path, Handler h, Runs runs) {
  post_[path] = Route{std::move(h), runs, false};
}

void Router::SetGate(std::function<std::optional<Answer>(const Request&)> gate) {
  gate_ = std::move(gate);
}

Router::Decision Router::Decide(const Request& req) const {
  Decision d;
  // Set before the gate runs, so a refused HEAD request also gets its answer without a body.
  d.head = req.method == "HEAD";
  if (gate_) {
    if (std::optional<Answer> refused = gate_(req)) {
      d.answer = std::move(refused);
      return d;
    }
  }
  const std::map<std::string, Route, std::less<>>* table = nullptr;
  if (req.method == "GET" || d.head) {
    table = &get_;
  } else if (req.method == "POST") {
    table = &post_;
  }
  if (table != nullptr) {
    if (auto it = table->find(req.path); it != table->end()) {
      if (d.head && it->second.changes_state) {
        d.answer = Text(405, "method not allowed: this route changes state; use GET");
      } else {
        // Points into the route table, so the Router must outlive the decision and the route must
        // not be replaced meanwhile.
        d.route = &it->second;
      }
      return d;
    }
  }
  // Also reached by methods without a table, such as PUT. The empty content type makes the server
  // leave that header out.
  d.answer = Answer{404, "", ""};
  return d;
}

Answer RunHandler(const Route& route, const Request& req) {
  try {
    return route.handler(req);
  } catch (const std::exception& e) {
    ReportFailure(req, e.what());
  } catch (...) {
    ReportFailure(req, "unknown exception");
  }
  return Text(500, "internal server error");
}

}  // namespace agent::http
