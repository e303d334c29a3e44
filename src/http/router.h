// The routing of the HTTP listeners, free of any transport: a request as
// the server parsed it, the route table, the gate in front of it (the
// caller check of the administrative routes), the HEAD rule and the
// recovery of failing handlers. A Router is filled before serving starts
// and read-only afterwards, so any thread may route with it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/routes.h"

namespace agent::http {

struct Request {
  std::string method;                                       // as sent: "GET", "HEAD", "POST", ...
  std::string path;                                         // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> params;  // the query, decoded, in order
  std::string body;
  std::string remote_addr;  // the caller's address, without the port

  bool HasParam(std::string_view name) const;
  // The first value of `name`.
  std::optional<std::string> Param(std::string_view name) const;
};

// Splits a request target into the decoded path and query parameters
// ('+' is a space in the query only). False for a target that is not a path.
bool ParseTarget(std::string_view target, Request* req);

// Where a handler runs: on the event loop (it must not wait on the network
// or the disk) or on the handler pool.
enum class Runs { kOnLoop, kOnPool };

using Handler = std::function<Answer(const Request&)>;

struct Route {
  Handler handler;
  Runs runs = Runs::kOnLoop;
  bool changes_state = false;  // HEAD answers 405 and runs nothing
};

class Router {
 public:
  void Get(const std::string& path, Handler h, Runs runs = Runs::kOnLoop);
  // A GET route that changes state: HEAD is refused with 405.
  void GetChanging(const std::string& path, Handler h, Runs runs = Runs::kOnLoop);
  void Post(const std::string& path, Handler h, Runs runs = Runs::kOnLoop);
  // Runs before routing; an answer it returns is sent instead of the route's.
  void SetGate(std::function<std::optional<Answer>(const Request&)> gate);

  struct Decision {
    const Route* route = nullptr;  // run this handler ...
    std::optional<Answer> answer;  // ... or send this at once
    bool head = false;             // send the head of the answer only
  };
  // GET routes answer HEAD as GET without a body; a path without a route
  // for the method is answered 404 with an empty body.
  Decision Decide(const Request& req) const;

 private:
  std::map<std::string, Route, std::less<>> get_;
  std::map<std::string, Route, std::less<>> post_;
  std::function<std::optional<Answer>(const Request&)> gate_;
};

// The handler's answer; an exception it throws is reported on standard error
// and answered 500, so the server goes on.
Answer RunHandler(const Route& route, const Request& req);

}  // namespace agent::http
