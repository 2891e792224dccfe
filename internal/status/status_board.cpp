#include "internal/status/status_board.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/metrics/metrics.h"
#include "internal/version/version.h"

namespace status {

namespace {

using Clock = std::chrono::system_clock;

std::string shiftName(const std::optional<int>& state) {
  if (!state) return "unknown";
  switch (*state) {
    case 0: return "closed";
    case 1: return "open";
    case 2: return "expired";
    default: return "unknown";
  }
}

std::string localTime(Clock::time_point at) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(Clock::to_time_t(at)));
}

// An error record of a log as it was written: {"level":"error",...,"time":"...","msg":"..."}.
std::optional<ErrorRecord> errorRecord(const std::string& log, const std::string& line) {
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto text = [&](const char* key) {
    auto it = parsed.find(key);
    return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return ErrorRecord{text("time"), log, text("msg")};
}

std::string escape(std::string_view text) {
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

std::string duration(std::chrono::seconds s) {
  const auto days = s.count() / 86400, hours = s.count() % 86400 / 3600, minutes = s.count() % 3600 / 60;
  if (days > 0) return fmt::format("{} д {} ч {} мин", days, hours, minutes);
  if (hours > 0) return fmt::format("{} ч {} мин", hours, minutes);
  return fmt::format("{} мин {} с", minutes, s.count() % 60);
}

std::string_view shiftText(std::string_view shift) {
  if (shift == "open") return "открыта";
  if (shift == "closed") return "закрыта";
  if (shift == "expired") return "истекла";
  return "неизвестно";
}

class LiveGauges final : public prometheus::Collectable {
 public:
  explicit LiveGauges(std::shared_ptr<const StatusBoard> board) : board_(std::move(board)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    const auto sessions = board_->Sessions();
    const Sources& sources = board_->sources();
    std::vector<prometheus::MetricFamily> out;
    auto gauge = [&](const char* name, const char* help, double value) {
      out.push_back(metrics::GaugeFamily(name, help));
      metrics::AddGauge(out.back(), value);
    };
    gauge("ovra_sessions", "Point-of-sale sessions registered on the register port.",
          static_cast<double>(sessions.size()));
    auto registers = metrics::GaugeFamily("ovra_registers_connected", "Registers with a live session, by serial number.");
    std::set<std::string> serials;
    for (const auto& s : sessions)
      if (s.connected) serials.insert(s.serial);
    for (const auto& serial : serials) metrics::AddGauge(registers, 1, {{"serial", serial}});
    out.push_back(std::move(registers));
    gauge("ovra_terminals_bound", "Terminal connections bound to a register.",
          sources.terminals ? static_cast<double>(sources.terminals->Clients().Size()) : 0);
    gauge("ovra_subscriptions_open", "Terminal event subscriptions open.",
          sources.terminals ? static_cast<double>(sources.terminals->SubscriptionsOpen()) : 0);
    gauge("ovra_bridge_connections", "Bridge connections open.",
          sources.bridge ? static_cast<double>(sources.bridge->Connections()) : 0);
    gauge("ovra_driver_log_sort_backlog", "Ended sessions whose driver logs wait to be sorted.",
          sources.registers ? static_cast<double>(sources.registers->SortingBacklog()) : 0);
    double lost = 0;
    for (const auto& [name, log] : sources.logs) lost += static_cast<double>(log->LinesLost());
    out.push_back(metrics::CounterFamily("ovra_log_lines_lost_total",
                                         "Service log lines that never reached their file.", lost));
    return out;
  }

 private:
  const std::shared_ptr<const StatusBoard> board_;
};

}  // namespace

StatusBoard::StatusBoard(Sources sources) : sources_(std::move(sources)) {}

void StatusBoard::SetPort(const std::string& name, const std::string& address, const std::string& state) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(ports_.begin(), ports_.end(), [&](const PortView& p) { return p.name == name; });
  if (it == ports_.end()) it = ports_.insert(ports_.end(), PortView{name, {}, {}});
  it->address = address;
  it->state = state;
}

View StatusBoard::Read() const {
  View view;
  view.version = version::Version;
  view.started = started_;
  view.uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedSteady_);
  {
    std::lock_guard lock(mu_);
    view.ports = ports_;
  }
  view.driverPath = sources_.driverPath;
  view.driverMode = sources_.driverMode;
  view.sessions = Sessions();
  if (sources_.terminals) view.terminals = sources_.terminals->Terminals();
  view.errors = errors();
  return view;
}

std::vector<SessionView> StatusBoard::Sessions() const {
  std::vector<SessionView> rows;
  if (!sources_.registers) return rows;
  for (const auto& [address, client] : sources_.registers->Clients().Entries()) {
    if (!client) continue;
    const auto info = client->Info();
    SessionView row{.address = address, .serial = info.SerialNumber, .model = info.ModelName};
    row.connected = !info.SerialNumber.empty() && client->IsVexoCreated() && !client->Leaving;
    row.seen = client->Notes->Read();
    row.shift = shiftName(row.seen.shift);
    row.cashier = row.seen.cashier;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ErrorRecord> StatusBoard::errors() const {
  std::vector<ErrorRecord> records;
  for (const auto& [name, log] : sources_.logs)
    for (const auto& line : log->RecentErrors())
      if (auto record = errorRecord(name, line)) records.push_back(std::move(*record));
  // The logs' time stamps sort as texts; each log's own order is kept for equal ones.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.time > b.time; });
  if (records.size() > kShownErrors) records.resize(kShownErrors);
  return records;
}

std::shared_ptr<prometheus::Collectable> Gauges(std::shared_ptr<const StatusBoard> board) {
  return std::make_shared<LiveGauges>(std::move(board));
}

nlohmann::json ToJson(const View& view) {
  using nlohmann::json;
  json ports = json::array();
  for (const auto& p : view.ports) ports.push_back({{"name", p.name}, {"address", p.address}, {"state", p.state}});
  json sessions = json::array();
  for (const auto& s : view.sessions) {
    json lastCall = nullptr;
    if (s.seen.lastCallAt)
      lastCall = {{"at", localTime(*s.seen.lastCallAt)}, {"rpc", s.seen.lastCall}, {"result", s.seen.lastResult}};
    sessions.push_back({{"address", s.address},
                        {"serial", s.serial},
                        {"model", s.model},
                        {"connected", s.connected},
                        {"shift", s.shift},
                        {"cashier", s.cashier},
                        {"last_call", lastCall},
                        {"last_error", s.seen.lastError.empty() ? json(nullptr) : json(s.seen.lastError)}});
  }
  json terminals = json::array();
  for (const auto& t : view.terminals)
    terminals.push_back({{"address", t.address}, {"register", t.serial}, {"subscriptions", t.subscriptions}});
  json errors = json::array();
  for (const auto& e : view.errors) errors.push_back({{"time", e.time}, {"log", e.log}, {"msg", e.msg}});
  return {{"service",
           {{"version", view.version},
            {"started", localTime(view.started)},
            {"uptime_seconds", view.uptime.count()},
            {"driver", {{"path", view.driverPath}, {"mode", view.driverMode}}},
            {"ports", ports}}},
          {"sessions", sessions},
          {"terminals", terminals},
          {"errors", errors}};
}

std::string ToHtml(const View& view) {
  std::string html = R"(<!DOCTYPE html>
<html lang="ru"><head><meta charset="utf-8"><meta http-equiv="refresh" content="5">
<title>OVRA: состояние сервиса</title>
<style>
body{font:14px/1.4 sans-serif;margin:1.5em;color:#222}
h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.5em}
table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:.3em .6em;text-align:left}
th{background:#f0f0f0}.yes{color:#070}.no{color:#b00}.err{color:#b00}
dl{display:grid;grid-template-columns:max-content auto;gap:.2em 1em}dt{font-weight:bold}
</style></head><body>
)";
  html += "<h1>Сервис драйвера ККТ</h1>\n<section id=\"service\"><dl>\n";
  html += fmt::format("<dt>Версия</dt><dd>{}</dd>\n", escape(view.version));
  html += fmt::format("<dt>Работает</dt><dd>{} (с {})</dd>\n", duration(view.uptime), localTime(view.started));
  html += fmt::format("<dt>Драйвер</dt><dd>{} ({})</dd>\n", escape(view.driverPath), escape(view.driverMode));
  for (const auto& p : view.ports)
    html += fmt::format("<dt>Порт {}</dt><dd>{} — {}</dd>\n", escape(p.name), escape(p.address), escape(p.state));
  html += "</dl></section>\n";

  html += fmt::format("<h2>Кассы ({})</h2>\n<table id=\"sessions\"><tr><th>Клиент</th><th>Заводской номер</th>"
                      "<th>Модель</th><th>Связь</th><th>Смена</th><th>Кассир</th><th>Последний вызов</th>"
                      "<th>Результат</th><th>Последняя ошибка</th></tr>\n",
                      view.sessions.size());
  for (const auto& s : view.sessions) {
    const std::string lastCall =
        s.seen.lastCallAt ? fmt::format("{} {}", localTime(*s.seen.lastCallAt), s.seen.lastCall) : std::string("—");
    html += fmt::format(
        "<tr class=\"session\" data-serial=\"{}\"><td>{}</td><td>{}</td><td>{}</td><td class=\"{}\">{}</td><td>{}</td>"
        "<td>{}</td><td>{}</td><td>{}</td><td class=\"err\">{}</td></tr>\n",
        escape(s.serial), escape(s.address), escape(s.serial), escape(s.model), s.connected ? "yes" : "no",
        s.connected ? "есть" : "нет", shiftText(s.shift), escape(s.cashier), escape(lastCall), escape(s.seen.lastResult),
        escape(s.seen.lastError));
  }
  html += "</table>\n";

  html += fmt::format("<h2>ТС ПИоТ ({})</h2>\n<table id=\"terminals\"><tr><th>Адрес</th><th>Касса</th>"
                      "<th>Подписки</th></tr>\n",
                      view.terminals.size());
  for (const auto& t : view.terminals)
    html += fmt::format("<tr class=\"terminal\"><td>{}</td><td>{}</td><td>{}</td></tr>\n", escape(t.address),
                        escape(t.serial), t.subscriptions);
  html += "</table>\n";

  html += "<h2>Последние ошибки</h2>\n<ol id=\"errors\">\n";
  for (const auto& e : view.errors)
    html += fmt::format("<li><time>{}</time> {}: {}</li>\n", escape(e.time), escape(e.log), escape(e.msg));
  html += "</ol>\n</body></html>\n";
  return html;
}

}  // namespace status
