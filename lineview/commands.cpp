/*
 * Runs the line view in two ways over the same service: as a web server until a signal ends it, or
 * once, to write a single HTML report. Both build the service from the view options, with the web
 * files read first, and turn a failure into a message and an exit code. Serving also checks the
 * listen address, the allowed networks and the TLS pair before anything is opened.
 */
#include "lineview/commands.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>

#include "lineview/http_server.h"
#include "lineview/service.h"
#include "record/clock.h"

namespace lineview {

namespace {

// The service over the record, its files read; null with the reason.
std::unique_ptr<LineService> MakeService(const ViewOptions& options, std::string* error) {
  ServiceOptions service;
  service.server = options.server;
  service.records = options.records;
  service.config = options.config;
  service.now_ms = record::NowMs;
  service.chain_interval = options.chain_interval;
  if (!ReadWebFiles(WebDir(), HBCAL_CHART_JS, &service.files, error)) return nullptr;
  return std::make_unique<LineService>(std::move(service));
}

// The server's options from the configuration and --listen; empty when they are right.
std::string ServerOptionsOf(const ViewOptions& options, ServerOptions* server) {
  // The command line wins over the configuration; the configured address is used only when
  // --listen is empty.
  const std::string listen = options.listen.empty() ? options.config.listen : options.listen;
  const auto address = ParseListenAddress(listen);
  if (!address) return "not an address to listen at (ADDR:PORT, [ADDR]:PORT): " + listen;
  server->listen = *address;
  for (const std::string& text : options.config.allow) {
    const auto network = ParseNetwork(text);
    if (!network) return "line-allow: not a network (10.20.0.0/16, fd00::/8, an address): " + text;
    server->allow.push_back(*network);
  }
  // Both empty means plain HTTP and both set means HTTPS. One without the other is refused, so
  // that a half-made TLS setup does not end up serving in the clear.
  if (options.config.tls_certificate.empty() != options.config.tls_key.empty()) {
    return "line-tls-certificate and line-tls-key go together";
  }
  server->tls_certificate = options.config.tls_certificate;
  server->tls_key = options.config.tls_key;
  // Judged last, because it needs the complete list of allowed networks beside the address.
  return ListenProblem(server->listen, server->allow);
}

// The answer with an ETag of its body: a screen that asks again for figures that have not changed
// gets 304.
Response ToResponse(const Answer& answer) {
  // The status is part of the tag, so equal bodies under different statuses get different tags.
  // std::hash need only be stable within one run of the program; after a restart a screen may have
  // to fetch an unchanged page once more.
  const std::string etag = std::to_string(answer.status) + "-" + std::to_string(std::hash<std::string>{}(answer.body));
  return Response{answer.status, answer.content_type, answer.body, etag, {}};
}

}  // namespace

std::string WebDir() {
  const char* dir = std::getenv("HBCAL_WEB_DIR");
  // A variable that is set but empty counts as not set.
  return dir != nullptr && *dir != '\0' ? dir : HBCAL_WEB_DIR;
}

int Serve(const ViewOptions& options, const records::Output& o) {
  ServerOptions server;
  if (std::string problem = ServerOptionsOf(options, &server); !problem.empty()) {
    return records::Fail(o, records::kExitUsage, problem);
  }
  std::string error;
  std::unique_ptr<LineService> service = MakeService(options, &error);
  if (!service) return records::Fail(o, records::kExitUnreadable, error);
  server.log_error = [&o](const std::string& why) { o.err << "hbcal-records: " << why << std::endl; };
  // The signals that end the service are taken by this thread alone, before any other starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // The handler holds a reference to service, which is declared before http and so is destroyed
  // after it. Keep that order.
  LineHttpServer http(server, [&service](const PageRequest& request) { return ToResponse(service->Respond(request)); });
  if (std::string problem = http.Start(); !problem.empty()) return records::Fail(o, records::kExitUnreadable, problem);
  // The address printed below carries the port the started server reports, not the one asked for.
  server.listen.port = http.Port();
  o.err << "hbcal-records: the line view is at " << (server.tls_certificate.empty() ? "http" : "https") << "://"
        << ListenAddressText(server.listen) << "/" << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  http.Stop();
  return records::kExitOk;
}

int Report(const ViewOptions& options, const records::Window& window, const std::optional<std::string>& station,
           const std::string& output, const records::Output& o) {
  std::string error;
  std::unique_ptr<LineService> service = MakeService(options, &error);
  if (!service) return records::Fail(o, records::kExitUnreadable, error);
  PageRequest request;
  request.window = window;
  request.station = station;
  const Answer answer = service->Report(request);
  // For any other status the body is the reason, which goes to the error output; a report already
  // at output stays as it was.
  if (answer.status != 200) return records::Fail(o, records::kExitUnreadable, answer.body);
  // Written beside it and renamed over it: a report is whole or not there.
  const std::string part = output + ".part";
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  out << answer.body;
  out.close();
  // The stream is tested after close, since buffered bytes may fail to reach the disk only then.
  // The rename runs only if every write succeeded.
  if (!out || std::rename(part.c_str(), output.c_str()) != 0) {
    std::remove(part.c_str());
    return records::Fail(o, records::kExitUnreadable, "cannot write " + output);
  }
  return records::kExitOk;
}

}  // namespace lineview
