#pragma once
// The line view's pages: each page's figures as HTML (tables a person or a screen reader reads,
// and the canvases line.js draws the charts in) and as JSON (the figures the charts are drawn
// from, embedded in the page and served under /api/). Every text from the record is escaped:
// serials come from units and station names from benches' configuration.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineview/chain_watch.h"
#include "lineview/figures.h"
#include "lineview/request.h"

namespace lineview {

// Text as HTML text or an attribute's value: & < > " ' escaped.
std::string Html(std::string_view text);
// JSON for a <script type="application/json"> block: "<" written \u003c, so that no text can end
// the block, and invalid UTF-8 replaced.
std::string ScriptJson(const nlohmann::json& figures);

// How a page is put together.
struct PageFrame {
  std::function<std::string(std::int64_t)> time_text;  // a moment as the line reads it
  // Served: the style and scripts are linked from /static/. A report: they are inlined (these
  // texts), with a Content-Security-Policy that admits exactly them.
  bool inline_assets = false;
  std::string css, chart_js, line_js;
};

// A filter as the page shows it, with its URL parameters.
struct PageQuery {
  PageFilter filter;
  std::vector<std::pair<std::string, std::string>> params;  // as in the URL, in order
  std::string window_text;                                   // "2026-12-02 – now"
};

nlohmann::json BoardJson(const Board& board, const PageFrame& frame);
nlohmann::json YieldJson(const YieldFigures& figures, const PageFrame& frame);
nlohmann::json FailuresJson(const FailureFigures& figures);
nlohmann::json CalibrationJson(const CalibrationFigures& figures, const PageFrame& frame);
nlohmann::json UnitJson(const UnitFigures& figures, const PageFrame& frame);
// chains: the latest walk of the chains, or none when nothing walks them.
nlohmann::json BenchesJson(const std::vector<BenchRow>& benches, const ChainVerdict* chains, const PageFrame& frame);

std::string BoardPage(const Board& board, const PageFrame& frame);
std::string YieldPage(const YieldFigures& figures, const PageQuery& query, const PageFrame& frame);
std::string FailuresPage(const FailureFigures& figures, const PageQuery& query, const PageFrame& frame);
std::string CalibrationPage(const CalibrationFigures& figures, const PageQuery& query, const PageFrame& frame);
std::string UnitPage(const UnitFigures& figures, const PageFrame& frame);
std::string BenchesPage(const std::vector<BenchRow>& benches, const ChainVerdict* chains, const PageFrame& frame);
// The page that says why there are no figures (the record cannot be read, nothing matched).
std::string ProblemPage(std::string_view title, std::string_view problem, const PageFrame& frame);

// The report of a window: its yield, failures and calibration in one file that needs no server.
std::string ReportPage(const YieldFigures& yield, const FailureFigures& failures,
                       const CalibrationFigures& calibration, const PageQuery& query, const PageFrame& frame);

}  // namespace lineview
