/*
 * Renders figures that are already computed as whole HTML pages, and as the JSON that line.js
 * draws charts from. A page function builds its main part as HTML and its figures as JSON, and
 * Document joins them with the head, the navigation and the scripts. The two halves meet by name:
 * the canvas named in a chart's JSON must be the id of a canvas in the HTML. Text is escaped with
 * Html where it enters the markup, while the JSON carries it raw and ScriptJson makes it fit for a
 * script element. PageFrame decides how times are written and whether style and scripts are linked
 * or placed inside the page. Nothing is kept between calls.
 */
#include "lineview/pages.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdio>

namespace lineview {

namespace {

using nlohmann::json;

constexpr const char* kNothing = "\u2013";  // a figure there is nothing to compute from

// A ratio of 0.985 gives "98.5 %". One decimal rounds, so 0.9996 already reads "100.0 %".
std::string Percent(const std::optional<double>& ratio) {
  if (!ratio) return kNothing;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %%", *ratio * 100);
  return text;
}

std::string Number(double value, int decimals = 2) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The dereferenced value is a plain double, so this calls the overload above and not itself.
std::string Number(const std::optional<double>& value, int decimals = 2) {
  return value ? Number(*value, decimals) : kNothing;
}

// Null holds the place of a missing figure, so the later points of a series stay in line with
// their labels.
json Optional(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

// A table: its caption, its column heads and its rows of cells (HTML already).
std::string Table(std::string_view caption, const std::vector<std::string>& heads,
                  const std::vector<std::vector<std::string>>& rows, std::string_view empty = "nothing in this window") {
  // The caption, the heads and the empty text are escaped here, but the cells go in as they are.
  // Whoever builds a row must pass its text through Html first, and must not escape the heads, or
  // they would be escaped twice.
  std::string html = "<table><caption>" + Html(caption) + "</caption><thead><tr>";
  for (const std::string& h : heads) html += "<th scope=\"col\">" + Html(h) + "</th>";
  html += "</tr></thead><tbody>";
  for (const auto& row : rows) {
    html += "<tr>";
    for (const std::string& cell : row) html += "<td>" + cell + "</td>";
    html += "</tr>";
  }
  // A table without rows still gets one cell, stretched over all the columns, that says so.
  if (rows.empty()) {
    html += "<tr><td colspan=\"" + std::to_string(heads.size()) + "\">" + Html(empty) + "</td></tr>";
  }
  return html + "</tbody></table>";
}

// A unit's serial, linked to its history where there is a server to ask (not in a report).
std::string UnitLink(const std::string& serial, const PageFrame& frame) {
  if (serial.empty()) return Html("-");
  if (frame.inline_assets) return Html(serial);
  // The serial is percent-encoded first, to be one part of a path, and then escaped for the
  // attribute; the visible text needs the escaping alone.
  return "<a href=\"/unit/" + Html(PercentEncode(serial)) + "\">" + Html(serial) + "</a>";
}

// The id is written without escaping, so it must be a fixed name or a calibration value's name. It
// has to equal the canvas that the matching Chart call names.
std::string Canvas(std::string_view id, std::string_view label) {
  return "<div class=\"chart\"><canvas id=\"" + std::string(id) + "\" role=\"img\" aria-label=\"" + Html(label) +
         "\"></canvas></div>";
}

// One chart for line.js: its canvas, kind, labels and series (each with how it is drawn).
struct Series {
  explicit Series(std::string name) : label(std::move(name)) {}
  std::string label;
  // Starts as an array because a default json is null; a series without points is then written as
  // [] and not as null.
  json data = json::array();
  std::string style = "count";  // line.js's name for how to draw it: rate, count, value, limit, centre, cumulative
  std::string axis = "y";
  json links = nullptr;    // per point, a unit's serial to open on a click
  json flagged = nullptr;  // per point, the rules it breaks (0: none)
};
// Points belong together by position: entry i of the labels, of each series' data and of its links
// and flags describe the same point, so the callers append to them in step.
json Chart(std::string_view canvas, std::string_view kind, json labels, const std::vector<Series>& series,
           json axes) {
  json sets = json::array();
  for (const Series& s : series) {
    json set{{"label", s.label}, {"data", s.data}, {"style", s.style}, {"axis", s.axis}};
    // Null means the series has none, and the key is then left out of the JSON altogether.
    if (!s.links.is_null()) set["links"] = s.links;
    if (!s.flagged.is_null()) set["flagged"] = s.flagged;
    sets.push_back(std::move(set));
  }
  return json{{"canvas", canvas}, {"kind", kind}, {"labels", std::move(labels)}, {"series", std::move(sets)},
              {"axes", std::move(axes)}};
}

// Gives a hash in the form a Content-Security-Policy source takes, the base64 of the SHA-256
// digest: 32 bytes become 44 characters.
std::string Sha256Base64(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a terminating
  // zero that its return value does not count; the + 1 is the room for it.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

// The first of each pair is the page name given to Document, which marks the current page by it.
// It must begin with a lower-case ASCII letter, since Document makes the capital by arithmetic on
// that letter.
constexpr std::pair<std::string_view, std::string_view> kNav[] = {
    {"board", "/"},           {"yield", "/yield"},      {"failures", "/failures"},
    {"calibration", "/calibration"}, {"benches", "/benches"},
};

// The whole page around its main part and its figures.
std::string Document(std::string_view page, std::string_view title, const std::string& main, const json& figures,
                     const PageFrame& frame) {
  // The page name and the main part are taken as finished markup and are not escaped below,
  // whereas the title is. Callers therefore pass the title raw.
  const std::string data = ScriptJson(figures);
  std::string head = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                     "<link rel=\"icon\" href=\"data:,\">"
                     "<title>" + Html(title) + " \u2013 hbcal line view</title>";
  if (frame.inline_assets) {
    // A file opened from anywhere: only its own style and scripts run, nothing is fetched.
    head += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; style-src 'sha256-" +
            Sha256Base64(frame.css) + "'; script-src 'sha256-" + Sha256Base64(frame.chart_js) + "' 'sha256-" +
            Sha256Base64(frame.line_js) + "'\">";
    // The style, and the scripts at the end of the body, must be written byte for byte as they
    // were hashed above. Even an added line break inside the element would change the hash, and
    // the browser would refuse to use it.
    head += "<style>" + frame.css + "</style>";
  } else {
    // Deferred scripts run in their written order once the document is parsed, so chart.min.js
    // comes before line.js, and both find the canvases and the figures in place.
    head += "<link rel=\"stylesheet\" href=\"/static/line.css\">"
            "<script src=\"/static/chart.min.js\" defer></script><script src=\"/static/line.js\" defer></script>";
  }
  head += "</head><body data-page=\"" + std::string(page) + "\">";
  std::string nav = "<nav aria-label=\"Line view\"><span class=\"brand\">hbcal line</span>";
  // A page with its assets inside may be opened as a file, where links such as /yield lead
  // nowhere, so it gets the brand without the links.
  if (!frame.inline_assets) {
    for (const auto& [name, href] : kNav) {
      nav += "<a href=\"" + std::string(href) + "\"" + (name == page ? " aria-current=\"page\"" : "") + ">" +
             std::string(1, static_cast<char>(name[0] - 'a' + 'A')) + std::string(name.substr(1)) + "</a>";
    }
  }
  nav += "<span id=\"status\" role=\"status\"></span></nav>";
  // The type makes this a block of data that the browser does not run, so the policy needs no hash
  // for it. Entities are not decoded inside a script element, hence ScriptJson and not Html.
  std::string tail = "<script type=\"application/json\" id=\"figures\">" + data + "</script>";
  if (frame.inline_assets) {
    // Inline scripts cannot be deferred. They stand after the main part and the figures instead,
    // and the chart library stands before the script that uses it.
    tail += "<script>" + frame.chart_js + "</script><script>" + frame.line_js + "</script>";
  }
  return head + nav + "<main>" + main + "</main>" + tail + "</body></html>\n";
}

// The form is sent by GET, so a chosen window becomes part of the address and can be reloaded or
// shared. The fields are filled again from the query, which keeps the reader's entries in view.
std::string WindowForm(std::string_view action, const PageQuery& query, bool calibration,
                       const std::vector<std::int64_t>& firmwares = {}) {
  // Returns the first parameter of that name, already escaped for an attribute, or an empty text
  // when the query has none.
  const auto value = [&](std::string_view name) {
    for (const auto& [k, v] : query.params) {
      if (k == name) return Html(v);
    }
    return std::string();
  };
  std::string form = "<form class=\"window\" method=\"get\" action=\"" + std::string(action) + "\">";
  form += "<label>From <input name=\"since\" value=\"" + value("since") + "\" placeholder=\"2026-12-01\"></label>";
  form += "<label>Until <input name=\"until\" value=\"" + value("until") + "\" placeholder=\"now\"></label>";
  form += "<label>Bench <input name=\"station\" value=\"" + value("station") + "\" placeholder=\"all\"></label>";
  if (calibration) {
    form += "<label>Firmware <select name=\"firmware\"><option value=\"\">all</option>";
    for (std::int64_t f : firmwares) {
      const std::string text = records::FirmwareText(f);
      // An option without a value attribute sends its text, so the request carries the firmware
      // just as FirmwareText writes it; "all" has an explicit empty value.
      form += "<option" + std::string(value("firmware") == text ? " selected" : "") + ">" + Html(text) + "</option>";
    }
    form += "</select></label>";
  }
  return form + "<button type=\"submit\">Show</button></form><p class=\"window-text\">" +
         Html(query.window_text) + "</p>";
}

std::string TileHtml(const Tile& t, const PageFrame& frame) {
  // The state's name doubles as a CSS class, as the result does below, so renaming either changes
  // which style rules apply. The result is escaped in both places, so a quote in it cannot end the
  // attribute.
  std::string html = "<section class=\"tile " + std::string(BenchStateName(t.state)) + "\" aria-label=\"Bench " +
                     Html(t.station) + "\"><h2>" + Html(t.station) + "</h2>";
  html += "<p class=\"state\">" + Html(BenchStateName(t.state)) + " \u00b7 " + Html(frame.time_text(t.last_event_ms)) +
          "</p>";
  html += "<p class=\"serial\">" + UnitLink(t.serial, frame) + "</p>";
  html += "<p class=\"result " + Html(t.last_result) + "\">" + Html(t.last_result) + "</p>";
  html += "<p class=\"today\">today " + std::to_string(t.units_today) + " units \u00b7 first pass " +
          Percent(t.first_pass_yield_today) + "</p><ol class=\"causes\">";
  for (const Cause& c : t.top_failures) html += "<li>" + Html(c.text) + " (" + std::to_string(c.runs) + ")</li>";
  return html + "</ol></section>";
}

// Both yields are shares of units, not of runs: with 50 units, 45 of them passing first time and
// 48 in the end, the row shows 90.0 % and 96.0 %.
std::vector<std::vector<std::string>> YieldRows(const std::vector<records::YieldRow>& rows) {
  std::vector<std::vector<std::string>> cells;
  for (const records::YieldRow& r : rows) {
    cells.push_back({r.total ? "<strong>total</strong>" : Html(r.group), std::to_string(r.runs),
                     std::to_string(r.units), Percent(records::Ratio(r.first_pass_units, r.units)),
                     Percent(records::Ratio(r.passed_units, r.units)), std::to_string(r.retests)});
  }
  return cells;
}

json YieldChart(std::string_view canvas, const std::vector<records::YieldRow>& rows, std::string_view kind) {
  json labels = json::array();
  // The yields are ratios and the retests are counts, so the retests get the second axis; on a
  // shared one a few dozen retests would press the yields flat.
  Series fpy("first-pass yield"), final_yield{"final unit yield"}, retests{"retests"};
  fpy.style = final_yield.style = "rate";
  retests.style = "count";
  retests.axis = "y2";
  for (const records::YieldRow& r : rows) {
    // The total is not a day or a bench. Drawn here it would appear as one more group on the axis,
    // so it is left to the table.
    if (r.total) continue;
    labels.push_back(r.group);
    fpy.data.push_back(Optional(records::Ratio(r.first_pass_units, r.units)));
    final_yield.data.push_back(Optional(records::Ratio(r.passed_units, r.units)));
    retests.data.push_back(r.retests);
  }
  return Chart(canvas, kind, labels, {fpy, final_yield, retests},
               json{{"y", {{"title", "yield"}, {"percent", true}}}, {"y2", {{"title", "retests"}}}});
}

// Rules 1 and 3 give "1, 3", and an empty set gives an empty text. The cast relies on the
// enumeration numbering its rules 1 to 4.
std::string RulesText(const RuleSet& rules) {
  std::string text;
  for (unsigned rule = 1; rule <= 4; ++rule) {
    if (rules.Has(static_cast<WesternElectricRule>(rule))) text += (text.empty() ? "" : ", ") + std::to_string(rule);
  }
  return text;
}

// Returns three charts in one array: the individuals, the moving ranges and the histogram. The
// labels, titles, links, flags and ranges are filled in one loop, an entry per point, so that one
// index serves them all.
json ValueCharts(const ValueChart& chart, const PageFrame& frame) {
  const std::string name(chart.value->name);
  json labels = json::array(), titles = json::array(), links = json::array(), flagged = json::array(),
       ranges = json::array();
  Series values("value");
  values.style = "value";
  for (std::size_t i = 0; i < chart.points.size(); ++i) {
    const ChartPoint& p = chart.points[i];
    labels.push_back(std::to_string(i + 1));
    titles.push_back(frame.time_text(p.started_ms) + " \u00b7 " + p.station + " \u00b7 " + p.serial);
    values.data.push_back(p.value);
    links.push_back(p.serial);
    // The rules may cover fewer points than there are; a point beyond them gets 0, which means no
    // rule broken.
    flagged.push_back(i < chart.rules.size() ? chart.rules[i].Bits() : 0);
    // A moving range is the distance to the point before, so the first point has none. The values
    // 10, 14, 11 give null, 4, 3.
    ranges.push_back(i == 0 ? json(nullptr) : json(std::fabs(p.value - chart.points[i - 1].value)));
  }
  values.links = links;
  values.flagged = flagged;
  // The vector copies the series, so its links and flags have to be set before this line to be
  // drawn; the same holds for the moving ranges below.
  std::vector<Series> i_series{values}, mr_series;
  Series mr("moving range");
  mr.style = "value";
  mr.data = ranges;
  // The leading 0 belongs to the first point, which has no range. It shifts mr_above by one, so
  // that its first entry falls on the second point.
  json mr_flags = json::array({0});
  for (bool above : chart.mr_above) mr_flags.push_back(above ? 1 : 0);
  mr.flagged = mr_flags;
  mr_series.push_back(mr);
  // A limit is drawn as an ordinary series that repeats its value once per point, so it has the
  // length of the labels and spans the chart's full width.
  const auto constant = [&](std::string label, double y, std::string style) {
    Series s(std::move(label));
    s.style = std::move(style);
    for (std::size_t i = 0; i < chart.points.size(); ++i) s.data.push_back(y);
    return s;
  };
  // Without limits the charts still show the points, only without any lines to judge them by.
  // ValueSection says why in words.
  if (chart.limits) {
    i_series.push_back(constant("UCL", chart.limits->i_ucl, "limit"));
    i_series.push_back(constant("centre", chart.limits->centre, "centre"));
    i_series.push_back(constant("LCL", chart.limits->i_lcl, "limit"));
    mr_series.push_back(constant("UCL", chart.limits->mr_ucl, "limit"));
    mr_series.push_back(constant("MR\u0304", chart.limits->mr_bar, "centre"));
  }
  json bins = json::array();
  Series counts("saves");
  counts.style = "count";
  for (const HistogramBin& b : chart.histogram) {
    // A bin that covers a single value is labelled with that number alone, a wider one as a range,
    // as in the histogram table of ValueSection.
    bins.push_back(b.low == b.high ? std::to_string(b.low) : std::to_string(b.low) + "\u2013" + std::to_string(b.high));
    counts.data.push_back(b.count);
  }
  // A side without a limit is left out of the object, and without any tolerance the object is
  // empty but still there, never null.
  json tolerance = json::object();
  if (chart.tolerance && chart.tolerance->lower) tolerance["lower"] = *chart.tolerance->lower;
  if (chart.tolerance && chart.tolerance->upper) tolerance["upper"] = *chart.tolerance->upper;
  const json x{{"title", "saves in the order of the runs"}};
  // The prefixes i-, mr- and hist- before the value's name must match the canvases that
  // ValueSection writes.
  json i_chart = Chart("i-" + name, "line", labels, i_series, json{{"x", x}, {"y", {{"title", chart.value->label}}}});
  json mr_chart = Chart("mr-" + name, "line", labels, mr_series, json{{"x", x}, {"y", {{"title", "moving range"}}}});
  // The titles are the time, bench and serial of each point. Chart takes no such argument, so they
  // are added afterwards, to the two charts that have a point per save.
  i_chart["titles"] = titles;
  mr_chart["titles"] = titles;
  return json::array({i_chart, mr_chart,
                      Chart("hist-" + name, "bar", bins, {counts}, json{{"y", {{"title", "saves"}}}, {"tolerance", tolerance}})});
}

std::string ValueSection(const ValueChart& chart, const PageFrame& frame) {
  const std::string name(chart.value->name);
  // The id is the target of the link in CalibrationMain's list.
  std::string html = "<section class=\"value\" id=\"" + name + "\"><h2>" + Html(chart.value->label) + "</h2>";
  // Returning here writes no canvas, and CalibrationJson skips a value without points on the same
  // test. If one of the two changed alone, a chart would name a canvas that is not on the page.
  if (chart.points.empty()) return html + "<p>No saves in this window.</p></section>";
  html += "<p>" + std::to_string(chart.points.size()) + " saves" +
          (chart.points.size() == static_cast<std::size_t>(kMaxPoints) ? " (the latest of the window)" : "") +
          ". Limits from " +
          (chart.baseline_configured ? "the configured baseline period" : "the window's first saves") + " (" +
          std::to_string(chart.baseline_points) + ").</p>";
  if (!chart.limits) html += "<p class=\"warning\">Too few saves for control limits.</p>";
  const std::string label(chart.value->label);
  html += Canvas("i-" + name, label + ": individuals chart") + Canvas("mr-" + name, label + ": moving-range chart");
  std::vector<std::vector<std::string>> limit_rows;
  if (chart.limits) {
    const ImrLimits& l = *chart.limits;
    limit_rows.push_back({"individuals", Number(l.centre), Number(l.i_lcl), Number(l.i_ucl)});
    // The lower limit is a fixed 0.00: a range cannot be negative, and for ranges of two
    // neighbouring points the usual lower limit is zero.
    limit_rows.push_back({"moving range", Number(l.mr_bar), "0.00", Number(l.mr_ucl)});
  }
  // 1.128 is the usual constant for ranges of two points: a mean moving range of 2.256 gives a
  // sigma of 2.00. The number in the caption is only text; the sigma shown comes from the limits.
  html += Table("Control limits (\u03c3 within = MR\u0304 / 1.128" +
                    (chart.limits ? " = " + Number(chart.limits->sigma_within) : std::string()) + ")",
                {"chart", "centre", "LCL", "UCL"}, limit_rows, "too few saves");
  std::vector<std::vector<std::string>> hits;
  // The rules may be fewer than the points, so both lengths bound the loop.
  for (std::size_t i = 0; i < chart.points.size() && i < chart.rules.size(); ++i) {
    if (chart.rules[i].Empty()) continue;
    const ChartPoint& p = chart.points[i];
    // The number counts from 1, as the labels in ValueCharts do, so a row here can be found on the
    // chart.
    hits.push_back({std::to_string(i + 1), Html(frame.time_text(p.started_ms)), Html(p.station), UnitLink(p.serial, frame),
                    Number(p.value, 0), Html(RulesText(chart.rules[i]))});
  }
  html += Table("Points that break a Western Electric rule", {"#", "started", "bench", "unit", "value", "rules"}, hits,
                "none: every point keeps the rules");
  html += Canvas("hist-" + name, label + ": histogram");
  std::vector<std::vector<std::string>> bins;
  for (const HistogramBin& b : chart.histogram) {
    bins.push_back({std::to_string(b.low) + (b.low == b.high ? "" : "\u2013" + std::to_string(b.high)),
                    std::to_string(b.count)});
  }
  html += Table("Histogram", {"values", "saves"}, bins);
  // Capability is measured against tolerance limits, so without them the section ends here.
  if (!chart.tolerance) return html + "<p>No tolerance limits are configured for this value.</p></section>";
  // The warning does not hold the table back: the indices below are shown either way, and the
  // reader is told how little they promise.
  if (!chart.in_control) {
    html += "<p class=\"warning\" role=\"note\">Not in control: capability does not predict what this process "
            "will make.</p>";
  }
  const Capability& c = chart.capability;
  // With only one tolerance limit set, the other shows as the dash in this caption, not as zero.
  html += Table("Capability against LSL " + Number(chart.tolerance->lower, 1) + ", USL " + Number(chart.tolerance->upper, 1),
                {"index", "value", "from"},
                {{"Cp", Number(c.cp), "short-term spread: \u03c3 within = MR\u0304 / 1.128"},
                 {"Cpk", Number(c.cpk), "short-term spread and the mean"},
                 {"Pp", Number(c.pp), "overall standard deviation"},
                 {"Ppk", Number(c.ppk), "overall standard deviation and the mean"}});
  return html + "</section>";
}

// Whether a bench's chains verify, as the latest walk found.
std::string ChainsText(const std::string& station, const ChainVerdict* chains, const PageFrame& frame) {
  // The order of the tests matters: there may be no verdict at all, then one still under way, then
  // one that failed. Only after these do the breaks and the time of the check mean something. The
  // text returned is plain, and BenchesPage escapes it.
  if (chains == nullptr) return "not checked here";
  if (!chains->done) return "being checked";
  if (!chains->error.empty()) return "not checked: " + chains->error;
  const auto it = chains->breaks.find(station);
  const std::string when = " (" + frame.time_text(chains->checked_ms) + ")";
  // The breaks list benches with a broken chain, so a bench that is not among them reads as
  // verified at the time of the check.
  return it == chains->breaks.end() ? "verify" + when : "break at " + it->second + when;
}

}  // namespace

// Escapes what would end a text or a quoted attribute, so the result fits both places. Apply it
// once only: a second pass would escape the ampersands of the first, and the reader would see the
// entities. Bytes beyond ASCII pass unchanged, so UTF-8 text stays whole.
std::string Html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ScriptJson(const json& figures) {
  // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8. The default
  // handler would throw, and one damaged serial or event would cost the whole page.
  const std::string text = figures.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += c == '<' ? std::string("\\u003c") : std::string(1, c);
  return out;
}

// Carries what TileHtml shows, with the times and the first-pass yield already written as text.
// The strings are not escaped for HTML, so code that puts them into a page must treat them as
// text.
json BoardJson(const Board& board, const PageFrame& frame) {
  json tiles = json::array();
  for (const Tile& t : board.tiles) {
    json causes = json::array();
    for (const Cause& c : t.top_failures) causes.push_back({{"cause", c.text}, {"runs", c.runs}});
    tiles.push_back({{"station", t.station},
                     {"state", BenchStateName(t.state)},
                     {"last_event", frame.time_text(t.last_event_ms)},
                     {"serial", t.serial},
                     {"result", t.last_result},
                     {"units_today", t.units_today},
                     {"first_pass_today", Percent(t.first_pass_yield_today)},
                     {"causes", causes}});
  }
  // The keys are what a reader of this JSON goes by, so renaming one means changing that reader
  // too.
  return {{"page", "board"}, {"now", frame.time_text(board.now_ms)}, {"shift", board.shift.name}, {"tiles", tiles}};
}

json YieldJson(const YieldFigures& f, const PageFrame& frame) {
  json hours = json::array(), runs = json::array(), passed = json::array();
  Series tested("tested runs"), pass{"passed runs"};
  tested.style = "count";
  pass.style = "rate";
  json labels = json::array();
  for (const YieldFigures::Hour& h : f.hours) {
    labels.push_back(frame.time_text(h.start_ms));
    tested.data.push_back(h.runs);
    pass.data.push_back(h.passed);
  }
  pass.style = "count";
  // The names by-day, by-station and hourly are the canvases YieldMain writes. Days follow one
  // another and are joined by a line; benches have no such order and get bars.
  return {{"page", "yield"},
          {"charts",
           {YieldChart("by-day", f.by_day, "line"), YieldChart("by-station", f.by_station, "bar"),
            Chart("hourly", "bar", labels, {tested, pass}, json{{"y", {{"title", "runs"}}}})}}};
}

json FailuresJson(const FailureFigures& f) {
  json labels = json::array();
  Series count("runs"), cumulative{"cumulative share"};
  count.style = "count";
  cumulative.style = "cumulative";
  // The share runs on a percent axis of its own beside the counts.
  cumulative.axis = "y2";
  // The rows are taken in the order given. The cumulative share adds up along that order, so
  // sorting the causes here would make the curve meaningless.
  for (const ParetoRow& r : f.pareto) {
    labels.push_back(r.cause);
    count.data.push_back(r.count);
    cumulative.data.push_back(r.cumulative_share);
  }
  json stations = json::array();
  Series failed("FAIL"), incomplete{"Incomplete!"};
  failed.style = "count";
  incomplete.style = "incomplete";
  for (const FailureFigures::Bench& b : f.by_station) {
    stations.push_back(b.station);
    failed.data.push_back(b.failed);
    incomplete.data.push_back(b.incomplete);
  }
  return {{"page", "failures"},
          {"charts",
           {Chart("pareto", "bar", labels, {count, cumulative},
                  json{{"y", {{"title", "runs"}}}, {"y2", {{"title", "cumulative"}, {"percent", true}}}}),
            Chart("failures-by-station", "bar", stations, {failed, incomplete}, json{{"y", {{"title", "runs"}}}})}}};
}

json CalibrationJson(const CalibrationFigures& f, const PageFrame& frame) {
  json charts = json::array();
  for (const ValueChart& chart : f.charts) {
    if (chart.points.empty()) continue;
    // The array returned lives until the loop ends, so its charts can be moved out instead of
    // copied. Each value adds its three charts to one flat list.
    for (json& c : ValueCharts(chart, frame)) charts.push_back(std::move(c));
  }
  return {{"page", "calibration"}, {"charts", charts}};
}

json UnitJson(const UnitFigures& f, const PageFrame& frame) {
  json runs = json::array(), events = json::array();
  for (const records::RunRow& r : f.runs) {
    runs.push_back({{"run_id", r.run_id}, {"station", r.station}, {"started", frame.time_text(r.started_ms)},
                    {"serial", r.serial_text}, {"result", r.result}});
  }
  for (const records::EventRow& e : f.events) {
    // The event's data goes in as it stands and is not parsed here; the page shows the same text
    // in its last column.
    events.push_back({{"event_id", e.event_id}, {"run_id", e.run_id}, {"station", e.station},
                      {"time", frame.time_text(e.time_ms)}, {"type", e.type}, {"data", e.data}});
  }
  return {{"page", "unit"}, {"serial", f.serial}, {"runs", runs}, {"events", events}};
}

json BenchesJson(const std::vector<BenchRow>& benches, const ChainVerdict* chains, const PageFrame& frame) {
  json rows = json::array();
  for (const BenchRow& b : benches) {
    // Null for the events set aside means the number is not known, which differs from a known 0;
    // the page keeps them apart as "-" and "0".
    rows.push_back({{"station", b.station}, {"tool_version", b.tool_version},
                    {"last_event", frame.time_text(b.last_event_ms)}, {"last_unit", b.last_serial},
                    {"last_result", b.last_result}, {"set_aside", b.set_aside ? json(*b.set_aside) : json(nullptr)},
                    {"chains", ChainsText(b.station, chains, frame)}});
  }
  return {{"page", "benches"}, {"benches", rows}};
}

// The tiles are written out in full as HTML and again as figures, so the board can be read before
// a script has run. The ids board-now and tiles mark the parts that hold the time and the tiles.
std::string BoardPage(const Board& board, const PageFrame& frame) {
  std::string main = "<header class=\"board-head\"><h1>Line</h1><p>shift " + Html(board.shift.name) + " \u00b7 " +
                     "<time id=\"board-now\">" + Html(frame.time_text(board.now_ms)) + "</time></p></header>";
  main += "<div id=\"tiles\" class=\"tiles\">";
  for (const Tile& t : board.tiles) main += TileHtml(t, frame);
  if (board.tiles.empty()) main += "<p>No bench has recorded a run in the last 30 days.</p>";
  main += "</div>";
  return Document("board", "Board", main, BoardJson(board, frame), frame);
}

namespace {

// Serves both the yield page and the report, which differ in the hours they cover; the caption
// comes from the caller for that reason.
std::string YieldMain(const YieldFigures& f, std::string_view hours_caption, const PageFrame& frame) {
  const std::vector<std::string> heads{"", "tested runs", "units", "first-pass yield", "final unit yield", "retests"};
  std::string main;
  // The small function is called on the spot: it copies the shared heads and names the first
  // column, so the day and bench tables cannot drift apart in the others.
  main += Canvas("by-day", "Yield by day") + Table("By day", [&] {
            auto h = heads;
            h[0] = "day";
            return h;
          }(), YieldRows(f.by_day));
  main += Canvas("by-station", "Yield by bench") + Table("By bench", [&] {
            auto h = heads;
            h[0] = "bench";
            return h;
          }(), YieldRows(f.by_station));
  std::vector<std::vector<std::string>> hours;
  for (const YieldFigures::Hour& h : f.hours) {
    hours.push_back({Html(frame.time_text(h.start_ms)), std::to_string(h.runs), std::to_string(h.passed)});
  }
  main += "<h2>Output per hour</h2>" + Canvas("hourly", "Output per hour") +
          Table(hours_caption, {"hour", "tested runs", "passed runs"}, hours, "nothing tested");
  return main;
}

// Incomplete runs are counted apart from the failed ones here, in the sentence as in the table by
// bench. The shares come ready as ratios, so 0.75 prints as "75.0 %".
std::string FailuresMain(const FailureFigures& f) {
  std::string main = "<p>" + std::to_string(f.failed) + " runs ended FAIL and " + std::to_string(f.incomplete) +
          " ended Incomplete! (counted apart).</p>";
  std::vector<std::vector<std::string>> rows;
  for (const ParetoRow& r : f.pareto) {
    rows.push_back({Html(r.cause), std::to_string(r.count), Percent(r.share), Percent(r.cumulative_share)});
  }
  main += Canvas("pareto", "Failures by cause") +
          Table("Failures by cause", {"cause", "runs", "share", "cumulative"}, rows, "no failures in this window");
  std::vector<std::vector<std::string>> benches;
  for (const FailureFigures::Bench& b : f.by_station) {
    benches.push_back({Html(b.station), std::to_string(b.failed), std::to_string(b.incomplete)});
  }
  main += Canvas("failures-by-station", "Failures by bench") +
          Table("Failures by bench", {"bench", "FAIL", "Incomplete!"}, benches, "no failures in this window");
  return main;
}

std::string CalibrationMain(const CalibrationFigures& f, const PageFrame& frame) {
  std::string main = "<p>Each value a calibration saves, in the order of the runs: an individuals and moving-range chart, the "
          "points that break the Western Electric rules 1 to 4 marked, a histogram and, with tolerance limits, "
          "the capability.</p><ul class=\"toc\">";
  for (const ValueChart& c : f.charts) {
    // Values without saves are listed too. Their section is short but still has its id, so the
    // link finds it.
    main += "<li><a href=\"#" + std::string(c.value->name) + "\">" + Html(c.value->label) + "</a></li>";
  }
  main += "</ul>";
  for (const ValueChart& c : f.charts) main += ValueSection(c, frame);
  return main;
}

}  // namespace

std::string YieldPage(const YieldFigures& f, const PageQuery& query, const PageFrame& frame) {
  // The same figures are given to the HTML and to the JSON, so the tables and the charts agree.
  // The hours are today's here whatever window the form asks for, as the caption says.
  return Document("yield", "Yield", "<h1>Yield</h1>" + WindowForm("/yield", query, false) + YieldMain(f, "Output per hour today", frame),
                  YieldJson(f, frame), frame);
}

std::string FailuresPage(const FailureFigures& f, const PageQuery& query, const PageFrame& frame) {
  return Document("failures", "Failures", "<h1>Failures</h1>" + WindowForm("/failures", query, false) + FailuresMain(f),
                  FailuresJson(f), frame);
}

std::string CalibrationPage(const CalibrationFigures& f, const PageQuery& query, const PageFrame& frame) {
  // The firmware choices come from the figures, not from the query, and this is the one page whose
  // form offers them.
  return Document("calibration", "Calibration",
                  "<h1>Calibration</h1>" + WindowForm("/calibration", query, true, f.firmwares) +
                      CalibrationMain(f, frame),
                  CalibrationJson(f, frame), frame);
}

std::string UnitPage(const UnitFigures& f, const PageFrame& frame) {
  std::string main = "<h1>Unit " + Html(f.serial) + "</h1>";
  std::vector<std::vector<std::string>> runs;
  for (const records::RunRow& r : f.runs) {
    // The serial is plain text and not a link, since the reader is already on this unit's page. A
    // run without a firmware version or an ending shows "-".
    runs.push_back({Html(frame.time_text(r.started_ms)), Html(r.station), Html(r.operator_name), Html(r.serial_text),
                    r.firmware_version ? Html(records::FirmwareText(*r.firmware_version)) : "-", Html(r.result),
                    Html(r.ended_by.value_or("-"))});
  }
  main += Table("Runs", {"started", "bench", "operator", "serial", "firmware", "result", "ended"}, runs);
  std::vector<std::vector<std::string>> events;
  for (const records::EventRow& e : f.events) {
    // The data is escaped before the code element is put around it; the other way round the
    // element itself would be shown as text.
    events.push_back({Html(frame.time_text(e.time_ms)), Html(e.station), Html(e.type), "<code>" + Html(e.data) + "</code>"});
  }
  main += Table("Events, each memory write among them", {"time", "bench", "event", "data"}, events);
  // The serial goes into the title raw because Document escapes titles; the heading above is
  // markup and had to be escaped here.
  return Document("unit", "Unit " + f.serial, main, UnitJson(f, frame), frame);
}

std::string BenchesPage(const std::vector<BenchRow>& benches, const ChainVerdict* chains, const PageFrame& frame) {
  std::vector<std::vector<std::string>> rows;
  for (const BenchRow& b : benches) {
    // Three cases: an unknown number gives "-", none gives "0", and 3 gives "3, the latest ..."
    // with the latest one named. The text is escaped once, when the row is built.
    const std::string set_aside =
        !b.set_aside ? "-" : std::to_string(*b.set_aside) + (*b.set_aside ? ", the latest " + b.set_aside_latest : "");
    rows.push_back({Html(b.station), Html(frame.time_text(b.last_event_ms)), Html(b.tool_version),
                    UnitLink(b.last_serial, frame), Html(b.last_result), Html(set_aside),
                    Html(ChainsText(b.station, chains, frame))});
  }
  const std::string main =
      "<h1>Benches</h1>" +
      Table("Benches", {"bench", "last event", "tool", "last unit", "result", "events set aside", "chains"}, rows,
            "no bench has recorded anything");
  return Document("benches", "Benches", main, BenchesJson(benches, chains, frame), frame);
}

std::string ProblemPage(std::string_view title, std::string_view problem, const PageFrame& frame) {
  // The title is escaped for the heading but handed to Document raw, and the problem is escaped in
  // the HTML but raw in the JSON. The page name is not in the navigation, so no link is marked as
  // current.
  return Document("problem", title, "<h1>" + Html(title) + "</h1><p class=\"problem\" role=\"alert\">" + Html(problem) + "</p>",
                  json{{"page", "problem"}, {"problem", problem}}, frame);
}

// Puts the three pages' main parts under one heading, without their forms. The canvas ids differ
// between the parts, which lets them share one document. Whether the style and scripts are placed
// inside is up to the frame the caller passes.
std::string ReportPage(const YieldFigures& yield, const FailureFigures& failures,
                       const CalibrationFigures& calibration, const PageQuery& query, const PageFrame& frame) {
  const std::string main = "<h1>Line report</h1><p class=\"window-text\">" + Html(query.window_text) +
                           "</p><h2 class=\"part\">Yield</h2>" + YieldMain(yield, "Output per hour of the window", frame) +
                           "<h2 class=\"part\">Failures</h2>" + FailuresMain(failures) +
                           "<h2 class=\"part\">Calibration</h2>" + CalibrationMain(calibration, frame);
  json charts = json::array();
  for (const json& part : {YieldJson(yield, frame), FailuresJson(failures), CalibrationJson(calibration, frame)}) {
    // Looking up a key in a const json requires that the key exists, so a part added to this list
    // must have "charts", if only an empty array. The charts keep the order of the parts and are
    // copied, as the list's elements are const.
    for (const json& chart : part["charts"]) charts.push_back(chart);
  }
  return Document("report", "Line report", main, json{{"page", "report"}, {"charts", charts}}, frame);
}

}  // namespace lineview
