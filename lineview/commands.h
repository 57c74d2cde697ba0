#pragma once
// hbcal-records serve and report: the line view over the record, as a web service or as one file.
#include <chrono>
#include <string>

#include "lineview/line_config.h"
#include "records/commands.h"

namespace lineview {

struct ViewOptions {
  std::string server;   // the records server's URL, or
  std::string records;  // a bench's file
  LineConfig config;
  std::string listen;  // --listen, over the configuration's
  std::chrono::milliseconds chain_interval{0};  // serve: how often the chains are verified
};

// Serves until SIGINT or SIGTERM; the exit code.
int Serve(const ViewOptions& options, const records::Output& o);

// Writes the yield, failures and calibration of the window (of the station, when given) as one
// self-contained HTML file to output; the exit code.
int Report(const ViewOptions& options, const records::Window& window, const std::optional<std::string>& station,
           const std::string& output, const records::Output& o);

// Where the view's own files are: $HBCAL_WEB_DIR, else where the package installs them.
std::string WebDir();

}  // namespace lineview
