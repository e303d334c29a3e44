/*
 * Recognises kernel lines of a syslog file and extracts their message. analysisKlogString splits
 * the line at spaces, checks the facility and has formatTime validate the date and time, then
 * joins the remaining fields. Lines that fail a check give nullopt.
 */
#include "funcs/klog_parse.h"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

namespace agent::funcs {
namespace {

const RE2& MachineTime() {
  static const RE2* re = new RE2(R"(\[\d+\.\d+\])");
  return *re;
}

// Empty input is false, so a time ending in a bare "." is rejected.
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Has no overflow check; TakeNumber passes it at most two digits.
int Number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// Takes one or two leading digits from `s` (exactly two when `fixed`).
std::optional<int> TakeNumber(std::string_view* s, bool fixed) {
  size_t n = 0;
  while (n < 2 && n < s->size() && (*s)[n] >= '0' && (*s)[n] <= '9') ++n;
  // Further digits stay in `s` for the caller to reject: "123" gives 12 and leaves "3".
  if (n == 0 || (fixed && n != 2)) return std::nullopt;
  int v = Number(s->substr(0, n));
  s->remove_prefix(n);
  return v;
}

}  // namespace

// Validates only; no time value is returned.
bool formatTime(std::string_view month, std::string_view day, std::string_view time) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  // February allows 29 because the line carries no year to check against.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month.size() != 3) return false;
  std::string lower(month);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  int m = -1;
  for (int i = 0; i < 12; ++i) {
    if (kMonths[i] == lower) m = i;
  }
  if (m < 0) return false;

  std::string_view d = day;
  auto dn = TakeNumber(&d, false);
  if (!dn || !d.empty() || *dn < 1 || *dn > kDays[m]) return false;

  std::string_view t = time;
  auto h = TakeNumber(&t, false);
  if (!h || *h > 23 || t.empty() || t.front() != ':') return false;
  t.remove_prefix(1);
  auto mi = TakeNumber(&t, true);
  if (!mi || *mi > 59 || t.empty() || t.front() != ':') return false;
  t.remove_prefix(1);
  auto s = TakeNumber(&t, true);
  if (!s || *s > 59) return false;
  // A fraction of a second is accepted after the seconds.
  if (!t.empty()) {
    if ((t.front() != '.' && t.front() != ',') || !Digits(t.substr(1))) return false;
  }
  return true;
}

// Consecutive spaces yield empty fields. "Jan  5 10:00:00 host kernel: [1.5] foo" has an empty
// second field, so the positions shift by one and the message is "foo".
std::optional<std::string> analysisKlogString(std::string_view line) {
  std::vector<std::string_view> f;
  size_t start = 0;
  for (;;) {
    size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) {
      f.push_back(line.substr(start));
      break;
    }
    f.push_back(line.substr(start, sp - start));
    start = sp + 1;
  }
  if (f.size() < 6) return std::nullopt;
  // 0-based positions of month, day, time, facility, machine time.
  size_t mo = 0, da = 1, ti = 2, fa = 4, mt = 5;
  if (f[1].empty()) da = 2, ti = 3, fa = 5, mt = 6;
  // The shifted layout needs seven fields, which the check for six does not cover.
  if (f.size() <= mt) return std::nullopt;
  // Without a ":" find returns npos and substr keeps the whole field.
  std::string_view facility = f[fa].substr(0, f[fa].find(':'));
  if (facility != "kernel") return std::nullopt;
  if (!formatTime(f[mo], f[da], f[ti])) return std::nullopt;
  // Without a machine time the field at mt already belongs to the message. If the machine time is
  // the last field, the message is empty but still returned.
  size_t from = RE2::PartialMatch(f[mt], MachineTime()) ? mt + 1 : mt;
  std::string message;
  // Joining with one space restores the original spacing, as runs of spaces survive as empty
  // fields.
  for (size_t i = from; i < f.size(); ++i) {
    if (i > from) message.push_back(' ');
    message.append(f[i]);
  }
  return message;
}

}  // namespace agent::funcs
