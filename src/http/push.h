// The metric push endpoints "/api/update" and "/api/upload". The push module
// provides these handlers; until it is built, push_standin.cc answers every
// call with 501. Called on the request's own thread.
#pragma once

#include <httplib.h>

namespace agent::http {

void HandleUpdate(const httplib::Request& req, httplib::Response& res);
void HandleUpload(const httplib::Request& req, httplib::Response& res);

}  // namespace agent::http
