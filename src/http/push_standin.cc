// Stand-in for the push endpoints until the push module replaces this file.
#include "http/push.h"

#include "http/routes.h"

namespace agent::http {

void HandleUpdate(const httplib::Request&, httplib::Response& res) {
  res.status = 501;
  res.set_content("not available yet", kText);
}

void HandleUpload(const httplib::Request&, httplib::Response& res) {
  res.status = 501;
  res.set_content("not available yet", kText);
}

}  // namespace agent::http
