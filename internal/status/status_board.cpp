/*
 * Collects what the parts of the service know about themselves and shows it as a web page, as JSON
 * and as Prometheus gauges. StatusBoard asks its sources anew on each Read(), which fills a View;
 * ToHtml and ToJson render that View and ask nothing more. LiveGauges::Collect goes to the board
 * at each scrape instead, folds the sessions into figures per register and adds the bounds. The
 * ports are written by SetPort and read by Ports() under the mutex. The registers, terminals and
 * bridge sources may be null, and their part is then empty, 0 or left out.
 */
#include "internal/status/status_board.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/metrics/metrics.h"
#include "internal/version/version.h"
#include "pkg/vexo/driver_host.h"

namespace status {

namespace {

using Clock = std::chrono::system_clock;

// The names double as keys: shiftText picks its Russian words by them, and ToJson gives them out
// as they are. No state yet and a code outside 0 to 2 both give "unknown".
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
  // With exceptions off, a line that is not JSON, such as one cut short, comes back as a discarded
  // value. That is not an object, so the line is skipped and the others are still shown.
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  // A key that is absent or not a string gives an empty text, so an odd record is still listed.
  auto text = [&](const char* key) {
    auto it = parsed.find(key);
    return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return ErrorRecord{text("time"), log, text("msg")};
}

// Goes through the text once, so the & of an entity it has just written is not escaped again.
// Quotes are covered because the serial also goes into a quoted attribute, data-serial. The bytes
// of Cyrillic letters in UTF-8 match none of the cases and pass unchanged.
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

// 93784 s leaves 7384 after one day, so it is shown as 1 day, 2 hours and 3 minutes, with the
// seconds dropped. Seconds appear only below an hour.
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

// Driver results that say the register was not reached: the driver's "no connection" and the
// end of its driver process. Any other result, a failure included, was the register's answer.
constexpr int64_t kUnreached[] = {2, vexo10::kHostEndedCode};

double unixSeconds(Clock::time_point at) { return std::chrono::duration<double>(at.time_since_epoch()).count(); }

// Each register's figures from the sessions that know it: the newest driver result and shift
// note of any of them, the latest success.
std::map<std::string, metrics::RegisterFigures> registerFigures(const std::vector<SessionView>& sessions) {
  std::map<std::string, metrics::RegisterFigures> out;
  // Kept beside `out` because the figures do not say how old their driver result or shift note is;
  // without these times the order of the sessions would decide.
  std::map<std::string, std::pair<Clock::time_point, Clock::time_point>> newest;  // driver result, shift note
  for (const auto& s : sessions) {
    // A session that is not connected adds nothing, so a register no other session knows is
    // missing from the result, and RegisterSeries then treats it as gone.
    if (!s.connected) continue;
    auto& f = out[s.serial];
    auto& [resultAt, shiftAt] = newest[s.serial];
    ++f.sessions;
    const auto& seen = s.seen;
    // The first result is taken as it comes, later ones only when newer: with code 0 at 10:00 from
    // one session and code 2 at 10:05 from another, the link is down whichever is read first.
    if (seen.driverCallAt && (!f.linkUp || *seen.driverCallAt > resultAt)) {
      resultAt = *seen.driverCallAt;
      f.linkUp = std::find(std::begin(kUnreached), std::end(kUnreached), seen.driverCode) == std::end(kUnreached);
    }
    if (seen.driverOkAt) f.lastSuccessSeconds = std::max(f.lastSuccessSeconds.value_or(0), unixSeconds(*seen.driverOkAt));
    if (seen.shift && seen.shiftSeenAt && (!f.shift || *seen.shiftSeenAt > shiftAt)) {
      shiftAt = *seen.shiftSeenAt;
      f.shift = *seen.shift;
      // The opening time must belong to the same note as the state: without the reset, a newer
      // note with no opening time would keep the older note's.
      f.shiftOpenedSeconds.reset();
      if (seen.shiftOpenedAt) f.shiftOpenedSeconds = unixSeconds(*seen.shiftOpenedAt);
    }
  }
  return out;
}

// Makes its gauges at the moment of the scrape, from the board, so there is no stored value to go
// stale. What it does keep between scrapes is registerSeries_, which has to remember when a
// register went.
class LiveGauges final : public prometheus::Collectable {
 public:
  LiveGauges(std::shared_ptr<const StatusBoard> board, std::weak_ptr<const metrics::Metrics> metrics)
      : board_(std::move(board)), metrics_(std::move(metrics)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    // Read once for all the session figures below, so that the count, the register series, the
    // memory and the waiting calls of one scrape agree.
    const auto sessions = board_->Sessions();
    const Sources& sources = board_->sources();
    const auto& registers = sources.registers;
    std::vector<prometheus::MetricFamily> out;
    auto gauge = [&](const char* name, const char* help, double value) {
      out.push_back(metrics::GaugeFamily(name, help));
      metrics::AddGauge(out.back(), value);
    };
    out.push_back(metrics::GaugeFamily("ovra_build_info", "The service's version and where its drivers run; always 1."));
    metrics::AddGauge(out.back(), 1, {{"version", version::Version}, {"driver_mode", sources.driverMode}});
    gauge("ovra_ready", "1 once all three front ends listen and the store of keyed calls' outcomes is open.",
          ready() ? 1 : 0);
    gauge("ovra_sessions", "Point-of-sale sessions registered on the register port.",
          static_cast<double>(sessions.size()));
    // Update also advances the memory of gone registers, so their ten minutes run from the first
    // scrape that misses them, not from the moment the session closed.
    for (auto& family : metrics::RegisterSeries::Families(
             registerSeries_.Update(registerFigures(sessions), metrics::RegisterSeries::Clock::now())))
      out.push_back(std::move(family));
    gauge("ovra_terminals_bound", "Terminal connections bound to a register.",
          sources.terminals ? static_cast<double>(sources.terminals->Clients().Size()) : 0);
    gauge("ovra_subscriptions_open", "Terminal event subscriptions open.",
          sources.terminals ? static_cast<double>(sources.terminals->SubscriptionsOpen()) : 0);
    gauge("ovra_bridge_connections", "Bridge connections open.",
          sources.bridge ? static_cast<double>(sources.bridge->Connections()) : 0);
    gauge("ovra_driver_hosts_alive", "Driver host processes alive (hosted mode).",
          registers ? static_cast<double>(registers->DriverHostsAlive()) : 0);
    double hostMemory = 0;
    for (const auto& s : sessions) hostMemory += metrics::ChildResidentBytes(s.hostPid);
    gauge("ovra_driver_hosts_resident_memory_bytes",
          "Resident memory of the sessions' driver host processes, summed; outside process_resident_memory_bytes.",
          hostMemory);
    addBounds(out, sessions);
    gauge("ovra_driver_log_sort_backlog", "Ended sessions whose driver logs wait to be sorted.",
          registers ? static_cast<double>(registers->SortingBacklog()) : 0);
    double lost = 0;
    for (const auto& [name, log] : sources.logs) lost += static_cast<double>(log->LinesLost());
    out.push_back(metrics::CounterFamily("ovra_log_lines_lost_total",
                                         "Service log lines that never reached their file.", lost));
    return out;
  }

 private:
  // The names must be those given to SetPort. A front end that has not reported yet has no entry,
  // and that counts as not ready, the same as a state text other than "listening".
  bool ready() const {
    if (!board_->sources().outcomesOpen) return false;
    const auto view = board_->Ports();
    for (const char* frontEnd : {"registers", "terminals", "bridge"}) {
      auto it = std::find_if(view.begin(), view.end(), [&](const PortView& p) { return p.name == frontEnd; });
      if (it == view.end() || it->state != "listening") return false;
    }
    return true;
  }

  // Each bound of the settings that is in force, beside its use now: one table, so that a bound
  // added here has both series and the alert on bounds covers it.
  void addBounds(std::vector<prometheus::MetricFamily>& out, const std::vector<SessionView>& sessions) const {
    const Sources& sources = board_->sources();
    struct Bound {
      const char* name;
      std::size_t limit;  // 0: not in force here
      std::size_t use;
    };
    std::vector<Bound> bounds;
    if (const auto& registers = sources.registers) {
      const auto& limits = registers->Limits();
      std::size_t waiting = 0;  // the bound is per session: the fullest one shows how near it is
      // With 3, 0 and 7 calls waiting in three sessions the use is 7, not 10, as only 7 can be
      // compared with a limit per session.
      for (const auto& s : sessions) waiting = std::max(waiting, s.waiting);
      bounds.push_back({"blocking_calls", limits.blocking, registers->BlockingCalls()});
      bounds.push_back({"waiting_calls", limits.sessionWaiting, waiting});
      if (!registers->DriverHostProgram().empty())
        bounds.push_back({"driver_hosts", limits.driverHosts, registers->DriverHostsAlive()});
    }
    if (sources.bridge)
      bounds.push_back({"bridge_connections", sources.bridge->MaxConnections(), sources.bridge->Connections()});
    // The metrics object is held weakly, so these gauges do not keep it alive; once it is gone,
    // lock() gives null and this row is left out.
    if (auto counted = metrics_.lock())
      bounds.push_back({"terminal_threads", sources.terminalThreads, counted->CallsInProgress()});
    auto limit = metrics::GaugeFamily("ovra_bound_limit", "Each bound of the settings, by name (see the README's settings).");
    auto use = metrics::GaugeFamily("ovra_bound_in_use", "How much of each bound is in use now, by name.");
    for (const auto& b : bounds) {
      // Skipped for both families at once, so limit and use stay in pairs and a ratio of the two
      // has no 0 below it.
      if (b.limit == 0) continue;
      metrics::AddGauge(limit, static_cast<double>(b.limit), {{"bound", b.name}});
      metrics::AddGauge(use, static_cast<double>(b.use), {{"bound", b.name}});
    }
    out.push_back(std::move(limit));
    out.push_back(std::move(use));
  }

  const std::shared_ptr<const StatusBoard> board_;
  const std::weak_ptr<const metrics::Metrics> metrics_;
  mutable metrics::RegisterSeries registerSeries_;  // thread-safe itself
};

}  // namespace

StatusBoard::StatusBoard(Sources sources) : sources_(std::move(sources)) {}

// Adds a port on its first report and overwrites its address and state on later ones. So there is
// one entry per name, in the order of first reports, which is also the order on the page.
void StatusBoard::SetPort(const std::string& name, const std::string& address, const std::string& state) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(ports_.begin(), ports_.end(), [&](const PortView& p) { return p.name == name; });
  if (it == ports_.end()) it = ports_.insert(ports_.end(), PortView{name, {}, {}});
  it->address = address;
  it->state = state;
}

// Returns a copy made under the lock; a reference would let a reader walk the vector while SetPort
// grows it.
std::vector<PortView> StatusBoard::Ports() const {
  std::lock_guard lock(mu_);
  return ports_;
}

// Not one instant: the sources are asked one after another, so two parts of a View may differ by
// what happened in between.
View StatusBoard::Read() const {
  View view;
  view.version = version::Version;
  view.started = started_;
  // From the steady clock, so setting the PC's clock does not bend the uptime; `started` is a
  // wall-clock time for showing.
  view.uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedSteady_);
  view.ports = Ports();
  view.driverPath = sources_.driverPath;
  view.driverMode = sources_.driverMode;
  view.stateDir = sources_.stateDir;
  view.stateWarning = sources_.stateWarning;
  if (sources_.unknownOutcomes) view.unknownOutcomes = sources_.unknownOutcomes();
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
    SessionView row;
    row.address = address;
    row.serial = info.SerialNumber;
    row.model = info.ModelName;
    // Connected takes three things: a serial number is known, the driver object has been created
    // and the client is not leaving. registerFigures goes by this flag, which is why it needs no
    // check of its own for an empty serial.
    row.connected = !info.SerialNumber.empty() && client->IsVexoCreated() && !client->Leaving;
    // Read once, and the shift and cashier below come from that reading, so a row does not mix the
    // notes of two moments.
    row.seen = client->Notes->Read();
    row.shift = shiftName(row.seen.shift);
    row.cashier = row.seen.cashier;
    row.waiting = client->Mu.Waiting();
    if (auto vexo = client->Vexo()) row.hostPid = vexo->HostPid();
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
  // Cut after the sort, so what stays is the newest over all the logs and not the first log's
  // share.
  if (records.size() > kShownErrors) records.resize(kShownErrors);
  return records;
}

std::shared_ptr<prometheus::Collectable> Gauges(std::shared_ptr<const StatusBoard> board,
                                                std::weak_ptr<const metrics::Metrics> metrics) {
  return std::make_shared<LiveGauges>(std::move(board), std::move(metrics));
}

nlohmann::json ToJson(const View& view) {
  using nlohmann::json;
  // json::array() and not a default json, so an empty list goes out as [] and not as null.
  json ports = json::array();
  for (const auto& p : view.ports) ports.push_back({{"name", p.name}, {"address", p.address}, {"state", p.state}});
  json sessions = json::array();
  for (const auto& s : view.sessions) {
    // Stays null for a session with no call yet, so a reader can tell that from a call with empty
    // fields.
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
            {"state", {{"folder", view.stateDir},
                       {"warning", view.stateWarning.empty() ? json(nullptr) : json(view.stateWarning)},
                       {"unknown_outcomes", view.unknownOutcomes}}},
            {"ports", ports}}},
          {"sessions", sessions},
          {"terminals", terminals},
          {"errors", errors}};
}

std::string ToHtml(const View& view) {
  // A plain literal and not a fmt format, where the braces of the styles would be taken for
  // placeholders. The page has no script: the refresh tag reloads it every 5 seconds.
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
  // From here on the texts taken from the View go through escape; numbers, durations and local
  // times are formatted here and need none.
  html += "<h1>Сервис драйвера ККТ</h1>\n<section id=\"service\"><dl>\n";
  html += fmt::format("<dt>Версия</dt><dd>{}</dd>\n", escape(view.version));
  html += fmt::format("<dt>Работает</dt><dd>{} (с {})</dd>\n", duration(view.uptime), localTime(view.started));
  html += fmt::format("<dt>Драйвер</dt><dd>{} ({})</dd>\n", escape(view.driverPath), escape(view.driverMode));
  // The warning is escaped before its tags are put round it, or the tags themselves would be shown
  // as text.
  html += fmt::format("<dt>Папка состояния</dt><dd>{}{}</dd>\n", escape(view.stateDir),
                      view.stateWarning.empty() ? "" : " — <strong>" + escape(view.stateWarning) + "</strong>");
  if (view.unknownOutcomes > 0)
    html += fmt::format("<dt>Неизвестные исходы</dt><dd><strong>{}</strong> вызовов с ключом идемпотентности: сверьте их "
                        "с последним документом кассы (FnQueryData)</dd>\n",
                        view.unknownOutcomes);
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
    // The serial is passed twice, for data-serial and for its cell. The arguments must keep the
    // order of the placeholders, since two texts swapped would still compile.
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
  // The records come newest first and already cut to length by errors(), so item 1 of the numbered
  // list is the latest.
  for (const auto& e : view.errors)
    html += fmt::format("<li><time>{}</time> {}: {}</li>\n", escape(e.time), escape(e.log), escape(e.msg));
  html += "</ol>\n</body></html>\n";
  return html;
}

}  // namespace status
