#include "startup.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/idempotency/state_folder.h"
#include "internal/lorq_bridge_server/lorq_bridge_server.h"
#include "internal/metrics/metrics.h"
#include "internal/network/allow_list.h"
#include "internal/network/listen_addresses.h"
#include "internal/status/status_board.h"
#include "internal/status/status_server.h"
#include "internal/tcp_bridge/tcp_bridge.h"
#include "internal/version/version.h"
#include "internal/vexo_bridge_server/vexo_bridge_server.h"
#include "internal/vexo_manager/vexo_manager.h"
#include "pkg/logger/console.h"
#include "pkg/logger/crash_handler.h"
#include "pkg/logger/env.h"
#include "pkg/logger/log_checker.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/vexo_logs.h"
#include "pkg/vexo/ivexo.h"
#include "process/file_limit.h"
#include "process/readiness.h"
#include "program.h"

namespace {

// A port from the environment (for tests and running without root), else the fixed default.
int portFromEnv(const char* name, int byDefault) {
  const char* text = std::getenv(name);
  if (!text || !*text) return byDefault;
  char* end = nullptr;
  long port = std::strtol(text, &end, 10);
  return (*end == '\0' && port >= 0 && port <= 65535) ? static_cast<int>(port) : byDefault;
}

// A bound from the environment: a whole number of at least 1, else the default (and a log line).
std::size_t limitFromEnv(logger::Logger& log, const char* name, std::size_t byDefault) {
  const char* text = std::getenv(name);
  if (!text || !*text) return byDefault;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end == '\0' && errno == 0 && value >= 1 && text[0] != '-') return static_cast<std::size_t>(value);
  log.Error().Msgf("Неверное значение {}=\"{}\": нужно целое число не меньше 1; взято {}", name, text, byDefault);
  return byDefault;
}

// The bounds on calls that may hold a thread; see the README's settings.
vexo_bridge_server::CallLimits callLimits(logger::Logger& log) {
  vexo_bridge_server::CallLimits limits;
  limits.sessionWaiting = limitFromEnv(log, "OVRA_MAX_WAITING_PER_SESSION", limits.sessionWaiting);
  limits.blocking = limitFromEnv(log, "OVRA_MAX_BLOCKING_CALLS", limits.blocking);
  limits.driverHosts = limitFromEnv(log, "OVRA_MAX_DRIVER_HOSTS", limits.driverHosts);
  return limits;
}

// gRPC's threads for synchronous calls on each server (every open terminal subscription and
// health watch holds one) and the connections one address may hold on each gRPC port; see the
// README's settings.
grpc_serving::PeerLimits peerLimits(logger::Logger& log) {
  grpc_serving::PeerLimits limits;
  limits.maxThreads = limitFromEnv(log, "OVRA_MAX_TERMINAL_THREADS", limits.maxThreads);
  limits.maxConnectionsPerAddress = limitFromEnv(log, std::string(grpc_serving::kMaxConnectionsPerAddressSetting).c_str(),
                                                 limits.maxConnectionsPerAddress);
  return limits;
}

// Where driver instances run (OVRA_DRIVER_MODE): "hosted", the default, each in a driver host
// process started from the program beside this one; "inline", in this process. The host
// program, or empty for inline.
std::string driverHostProgram(logger::Logger& log) {
  const char* text = std::getenv("OVRA_DRIVER_MODE");
  const std::string mode = text != nullptr && *text != '\0' ? text : "hosted";
  if (mode == "inline") return "";
  if (mode != "hosted")
    log.Error().Msgf("Неверное значение OVRA_DRIVER_MODE=\"{}\": нужно hosted или inline; взято hosted", mode);
  auto program = vexo10::HostProgramBesideExecutable();
  if (!program) {
    log.Error().Msgf("Программа процесса драйвера не найдена ({}); драйвер работает в процессе сервиса",
                     program.error().text());
    return "";
  }
  // Without it no Create could succeed: the service says so and stops, rather than run every
  // driver inside itself unasked.
  if (::access(program->c_str(), X_OK) != 0) {
    const std::string why = fmt::format("the driver host program {} can't be run ({}): reinstall the package, or set "
                                        "OVRA_DRIVER_MODE=inline to run drivers inside the service",
                                        *program, ::strerrordesc_np(errno));
    log.Error().Msgf("Программа процесса драйвера {} не запускается ({}), дальнейшая работа невозможна; "
                     "переустановите пакет или задайте OVRA_DRIVER_MODE=inline",
                     *program, ::strerrordesc_np(errno));
    logger::ConsoleFatal("Server error: " + why);
  }
  return *program;
}

void printLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// Both service logs get the same record, register access log first.
void toBoth(logger::Logger& vexoLog, logger::Logger& lorqLog, logger::Level level, const std::string& text) {
  vexoLog.WithLevel(level).Msg(text);
  lorqLog.WithLevel(level).Msg(text);
}

// The recorded outcomes of calls with an idempotency key, in the state folder. Without them the
// service runs on, and refuses calls that carry a key; a keep outside its bounds stops the start,
// as a store kept for the wrong time would replay, or forget, sales.
struct Outcomes {
  std::shared_ptr<idempotency::OutcomeStore> store;
  std::string folder;
  std::string warning;  // why the folder will not keep them, for the status page
};

Outcomes openOutcomes(const std::shared_ptr<logger::Logger>& log, logger::Logger& lorqLog) {
  logger::Logger& vexoLog = *log;
  const auto keep = idempotency::KeepFromEnv();
  const auto share = idempotency::SharePerRegisterFromEnv();
  for (const auto* bad : {keep ? nullptr : &keep.error(), share ? nullptr : &share.error()}) {
    if (bad == nullptr) continue;
    toBoth(vexoLog, lorqLog, logger::Level::Error, "Неверная настройка, дальнейшая работа невозможна: " + bad->text());
    logger::ConsoleFatal(fmt::format("Server error: {}", bad->text()));
  }
  Outcomes out;
  out.folder = idempotency::StateDir();
  auto fail = [&](const std::string& why) {
    vexoLog.Error().Msgf("Хранилище исходов вызовов с ключом идемпотентности недоступно: {}", why);
    out.warning = why;
    return out;
  };
  if (auto st = idempotency::PrepareStateDir(out.folder); !st) return fail(st.error().text());
  if (auto moved = idempotency::MoveStoreFromLogFolder(logger::DefaultPath(), out.folder); !moved)
    vexoLog.Error().Msgf("Хранилище исходов вызовов не перенесено из папки логов: {}", moved.error().text());
  else if (*moved)
    vexoLog.Info().Msgf("Хранилище исходов вызовов перенесено из папки логов в {}", out.folder);
  if (auto reason = idempotency::VolatileReason(out.folder); !reason.empty()) {
    out.warning = fmt::format("the state folder {} does not survive a reboot: {}", out.folder, reason);
    vexoLog.Error().Msgf("Папка состояния {} не переживёт перезагрузку ({}): исходы вызовов с ключом идемпотентности "
                         "будут потеряны; задайте OVRA_STATE_DIR на постоянном диске",
                         out.folder, reason);
  }
  auto store = idempotency::OutcomeStore::Open(out.folder + std::string(idempotency::kStoreFile),
                                               {.keep = *keep, .sharePerScope = *share});
  if (!store) return fail(store.error().text());
  out.store = std::move(*store);
  out.store->StartSweeper(std::chrono::minutes(1), [log](const vexo10::Err& error) {
    log->Error().Msgf("Не удалось удалить устаревшие исходы вызовов: {}", error.text());
  });
  return out;
}

// The driver can be loaded and instantiated: log its version. Ends the process when it cannot.
void checkDriver(logger::Logger& vexoLog, logger::Logger& lorqLog, const std::string& hostProgram) {
  vexo10::Hosting hosting;
  if (!hostProgram.empty()) hosting = {.program = hostProgram, .environment = vexo10::EnvironmentWith({})};
  auto vexo = vexo10::IVexo::NewWithID("version", hosting);
  if (!vexo) {
    toBoth(vexoLog, lorqLog, logger::Level::Error,
           "Ошибка создания драйвера, дальнейшая работа невозможна: " + vexo.error().text());
    logger::ConsoleFatal(fmt::format("Server error: Can't create driver {}", vexo.error().text()));
  }
  const auto driverVersion = (*vexo)->Version();
  toBoth(vexoLog, lorqLog, logger::Level::Info, "Версия библиотеки драйвера: " + driverVersion);
  printLine(fmt::format("Driver Version {}\n", driverVersion));
  (*vexo)->Destroy();
}

// The operator's view of the service: health per server and per register, readiness for
// systemd, and both told at the start of a stop.
std::shared_ptr<Readiness> reportHealth(Program& program, vexo_manager::VexoManager& manager,
                                        vexo_bridge_server::VexoBridgeServer& vexoServer,
                                        lorq_bridge_server::LorqBridgeServer& lorqServer) {
  auto health = std::make_shared<grpc_serving::HealthBoard>();
  manager.OnRegisterPresence(
      [health](const std::string& serial, bool present) { health->SetRegister(serial, present); });
  vexoServer.UseHealth(health);
  lorqServer.UseHealth(health);
  auto readiness = std::make_shared<Readiness>(3 /*front ends*/);
  program.OnStop([readiness, health] {
    readiness->Stopping();
    health->Shutdown();
  });
  return readiness;
}

// The operator's listener address (OVRA_STATUS_ADDR): the default when unset, none when empty.
std::optional<std::string> statusAddress() {
  const char* text = std::getenv("OVRA_STATUS_ADDR");
  if (text == nullptr) return "127.0.0.1:4044";
  if (*text == '\0') return std::nullopt;
  return text;
}

// Who the operator's listener answers: the host names a browser may reach it by besides its
// addresses (OVRA_STATUS_HOSTS), and whether its pages answer other machines (OVRA_STATUS_PAGES).
// A wrong entry or value is an error record, and left out or taken as the default.
status::Access statusAccess(logger::Logger& log) {
  const char* hosts = std::getenv("OVRA_STATUS_HOSTS");
  auto list = status::HostListFrom(hosts != nullptr ? hosts : "");
  for (const auto& entry : list.rejected)
    log.Error().Msgf("Неверное имя \"{}\" в OVRA_STATUS_HOSTS: нужно имя хоста без порта; пропущено", entry);
  const char* pages = std::getenv("OVRA_STATUS_PAGES");
  auto pagesToAll = status::PagesToAllFrom(pages != nullptr ? pages : "");
  if (!pagesToAll)
    log.Error().Msgf("Неверное значение OVRA_STATUS_PAGES=\"{}\": нужно all или пусто; страницы состояния "
                     "открыты только с этой машины",
                     pages);
  return {.hosts = std::move(list.names), .pagesToAll = pagesToAll.value_or(false)};
}

// The operator's view: the figures the front ends feed, the board that reads the live service,
// and the listener that shows both, opened once the three front ends listen. It is no client's
// contract, so a listener that cannot open is logged and the service goes on without it.
struct OperatorView {
  std::shared_ptr<metrics::Metrics> metrics;
  std::shared_ptr<status::StatusBoard> board;
  std::string address;
  status::Access access;  // read at start, with the other settings
  std::atomic<int> frontEndsToListen{3};
  std::unique_ptr<status::StatusServer> server;  // set once, on the last front end's thread
};

// The operator's view when OVRA_STATUS_ADDR names a listener (none when it is empty): its
// figures, address and access now; its board once the services it reads exist.
std::shared_ptr<OperatorView> operatorViewFromEnv(logger::Logger& log) {
  auto address = statusAddress();
  if (!address) return nullptr;
  auto view = std::make_shared<OperatorView>();
  view->metrics = std::make_shared<metrics::Metrics>();
  view->address = *address;
  view->access = statusAccess(log);
  return view;
}

// The outcome store's room, read at each scrape: claims are refused from 80 % of the limit.
std::shared_ptr<prometheus::Collectable> outcomeStoreFigures(std::shared_ptr<idempotency::OutcomeStore> store) {
  return metrics::ReadAtScrape([store] {
    const auto usage = store->GetUsage();
    std::vector<prometheus::MetricFamily> out;
    out.push_back(metrics::GaugeFamily("ovra_outcome_store_bytes", "Bytes in use in the store of keyed calls' outcomes."));
    metrics::AddGauge(out.back(), static_cast<double>(usage.used));
    out.push_back(metrics::GaugeFamily("ovra_outcome_store_limit_bytes",
                                       "The size the store of keyed calls' outcomes may reach; new keys are refused from 80 %."));
    metrics::AddGauge(out.back(), static_cast<double>(usage.limit));
    out.push_back(metrics::GaugeFamily("ovra_outcome_store_unknown_records",
                                       "Records of keyed calls whose outcome is unknown: kept, whatever their age, "
                                       "until someone reconciles them."));
    metrics::AddGauge(out.back(), static_cast<double>(usage.unknown));
    return out;
  });
}

void openStatusListener(OperatorView& view, logger::Logger& log) {
  auto board = view.board;
  auto metrics = view.metrics;
  status::Pages pages{
      .status = {"text/html; charset=utf-8", [board] { return status::ToHtml(board->Read()); }},
      .json = {"application/json",
               [board] { return status::ToJson(board->Read()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }},
      .metrics = {"text/plain; version=0.0.4; charset=utf-8", [metrics] { return metrics->Exposition(); }}};
  auto server = status::StatusServer::Start(view.address, std::move(pages), view.access);
  if (!server) {
    log.Error().Msgf("Страница состояния сервиса не открыта, сервис работает без неё: {}", server.error().text());
    printLine(fmt::format("Status page is off: {}\n", server.error().text()));
    board->SetPort("status", view.address, server.error().text());
    return;
  }
  // With port 0 the system chose the port: the bound one is what an operator needs.
  const auto bound = view.address.substr(0, view.address.rfind(':') + 1) + std::to_string((*server)->Port());
  board->SetPort("status", bound, "listening");
  printLine(fmt::format("Status page has started on {}\n", bound));
  view.server = std::move(*server);
}

// Where each front end listens and who may reach them. A value that cannot be read stops the
// start: taken as the default, it would open to every network what the operator meant to close.
struct Reach {
  std::vector<std::string> vexo, lorq, bridge;
  std::shared_ptr<network::PeerGate> gate;
};

std::vector<std::string> listenAddressesFromEnv(logger::Logger& log, const char* name) {
  const char* text = std::getenv(name);
  auto addresses = network::ParseListenAddresses(name, text != nullptr ? text : "");
  if (addresses) return *addresses;
  log.Error().Msgf("Неверное значение {}, дальнейшая работа невозможна: {}", name, addresses.error().text());
  logger::ConsoleFatal("Server error: " + addresses.error().text());
}

Reach reachFromEnv(logger::Logger& log) {
  Reach reach{.vexo = listenAddressesFromEnv(log, "OVRA_VEXO_ADDR"),
              .lorq = listenAddressesFromEnv(log, "OVRA_LORQ_ADDR"),
              .bridge = listenAddressesFromEnv(log, "OVRA_BRIDGE_ADDR"),
              .gate = nullptr};
  // The bridge dials the register port on 127.0.0.1.
  if (!network::ReachableOnLoopback(reach.vexo)) reach.vexo.emplace_back("127.0.0.1");
  const char* allowed = std::getenv(std::string(network::kAllowFromSetting).c_str());
  auto list = network::AllowList::Parse(allowed != nullptr ? allowed : "");
  if (!list) {
    log.Error().Msgf("Неверное значение {}, дальнейшая работа невозможна: {}", network::kAllowFromSetting,
                     list.error().text());
    logger::ConsoleFatal("Server error: " + list.error().text());
  }
  auto logRef = &log;  // the log lives as long as the process
  reach.gate = std::make_shared<network::PeerGate>(std::move(*list), [logRef](const std::string& line) {
    logRef->Warn().Msg(line);
    printLine(line + "\n");
  });
  return reach;
}

std::string joinedWithPort(const std::vector<std::string>& addresses, int port) {
  std::string text;
  for (const auto& address : addresses) text += (text.empty() ? "" : ", ") + network::WithPort(address, port);
  return text;
}

// The bridge's bounds from the environment, where it listens and whom it admits. Its drivers read
// the UEM file from the service's own environment only when they run in this process.
tcp_bridge::BridgeSettings bridgeSettingsFromEnv(logger::Logger& log, const Reach& reach, bool driversInline,
                                                 std::shared_ptr<metrics::Metrics> metrics) {
  tcp_bridge::BridgeSettings settings;
  settings.maxConnections = limitFromEnv(log, "OVRA_MAX_BRIDGE_CONNECTIONS", settings.maxConnections);
  settings.maxConnectionsPerAddress =
      limitFromEnv(log, "OVRA_MAX_BRIDGE_CONNECTIONS_PER_ADDRESS", settings.maxConnectionsPerAddress);
  settings.memory = limitFromEnv(log, "OVRA_BRIDGE_MEMORY", settings.memory);  // bytes
  settings.uemInProcessEnvironment = driversInline;
  settings.addresses = reach.bridge;
  if (!reach.gate->AllowsAll())
    settings.admits = [gate = reach.gate](const sockaddr_storage& peer) {
      return gate->Admits(network::IpOf(peer), "bridge connection");
    };
  settings.metrics = std::move(metrics);
  return settings;
}

// The secret of this process's bridge, held in memory only; the start stops without one.
std::shared_ptr<const vexo_manager::BridgeSecret> makeBridgeSecret(logger::Logger& log) {
  auto secret = vexo_manager::BridgeSecret::Make();
  if (secret) return std::make_shared<const vexo_manager::BridgeSecret>(std::move(*secret));
  log.Error().Msgf("Ошибка запуска, дальнейшая работа невозможна: {}", secret.error().text());
  logger::ConsoleFatal("Server error: " + secret.error().text());
}

// What a front end does once it listens: tell readiness and the status board (which shows it as
// "starting" until then); the last of the three to listen opens the status listener.
std::function<void(int)> onFrontEndListening(std::shared_ptr<Readiness> readiness, std::shared_ptr<OperatorView> view,
                                             std::shared_ptr<logger::Logger> log, std::string name,
                                             const std::vector<std::string>& addresses, int port) {
  const auto address = joinedWithPort(addresses, port);
  if (view) view->board->SetPort(name, address, "starting");
  return [readiness, view, log, name, address](int) {
    readiness->FrontEndListening();
    if (!view) return;
    view->board->SetPort(name, address, "listening");
    if (--view->frontEndsToListen == 0) openStatusListener(*view, *log);
  };
}

// Once all three front ends listen, the driver logs that a stopped service left are sorted on
// a thread of their own: copying them never holds up the ports.
std::function<void()> sortLeftoversOnceAllListen(std::shared_ptr<logger::LogChecker> checker) {
  if (!checker) return [] {};
  auto toListen = std::make_shared<std::atomic<int>>(3 /*front ends*/);
  return [checker, toListen] {
    if (--*toListen != 0) return;
    try {
      std::thread([checker] { checker->SortLeftovers(); }).detach();
    } catch (const std::system_error&) {
      checker->SortLeftovers();  // no thread to be had: the ports listen already
    }
  };
}

}  // namespace

void RunStartupSequence(Program& program) {
  if (auto limit = RaiseOpenFileLimit(); !limit) logger::ConsoleLog(limit.error().text());
  auto vexoLog = logger::New(logger::IsDebug(true), logger::LogFile(logger::DefaultPath() + "qgs_vexo.log"), logger::Batched(true));
  auto lorqLog = logger::New(logger::IsDebug(true), logger::LogFile(logger::DefaultPath() + "qgs_lorq.log"), logger::Batched(true));
  // A crash in the driver must leave the request that caused it, and its own record, on file.
  if (auto installed = logger::InstallCrashHandler(vexoLog); !installed) logger::ConsoleLog(installed.error().text());
  toBoth(*vexoLog, *lorqLog, logger::Level::Info,
         fmt::format("Запущено приложение \"GRPC-сервис драйвера ККТ\" версии: {}", version::Version));
  printLine(fmt::format("OVRA: Vexo grpc service, version {}\n", version::Version));

  program.OnRefusedStop([vexoLog](const std::string& text) {
    vexoLog->Error().Msg(text);
    logger::ConsoleLog(text);
  });

  if (!logger::SetEnv("ZDM10_INTEGRATION_COMPONENT", "grpc_service")) {
    toBoth(*vexoLog, *lorqLog, logger::Level::Error,
           "Не удалось послать драйверу интеграционную компоненту, дальнейшая работа невозможна");
    return;
  }
  logger::InitVexoLogs(*vexoLog, *lorqLog);
  // The environment is complete from here: hosts take a copy of it as they start.
  const auto hostProgram = driverHostProgram(*vexoLog);
  checkDriver(*vexoLog, *lorqLog, hostProgram);
  auto logChecker = logger::OpenLogChecker(*vexoLog, *lorqLog);

  // One manager for both services; these objects live as long as the process.
  auto manager = std::make_shared<vexo_manager::VexoManager>(vexoLog, lorqLog, logChecker);
  const auto limits = callLimits(*vexoLog);
  auto vexoServer = std::make_shared<vexo_bridge_server::VexoBridgeServer>(*manager, vexoLog, std::chrono::milliseconds(50),
                                                                           limits);
  auto lorqServer = std::make_shared<lorq_bridge_server::LorqBridgeServer>(*manager, lorqLog, std::chrono::milliseconds(5000),
                                                                           limits.sessionWaiting);
  const auto peers = peerLimits(*vexoLog);
  vexoServer->UsePeerLimits(peers);
  lorqServer->UsePeerLimits(peers);
  const auto reach = reachFromEnv(*vexoLog);
  vexoServer->UseListenAddresses(reach.vexo);
  lorqServer->UseListenAddresses(reach.lorq);
  vexoServer->UseGate(reach.gate);
  lorqServer->UseGate(reach.gate);
  auto outcomes = openOutcomes(vexoLog, *lorqLog);
  vexoServer->UseOutcomes(outcomes.store);
  vexoServer->UseDriverHosts(hostProgram);
  auto view = operatorViewFromEnv(*vexoLog);
  if (view) {
    vexoServer->UseMetrics(view->metrics);
    lorqServer->UseMetrics(view->metrics);
  }
  // One thread of the process waits on gRPC's queues (see Polling).
  auto polling = std::make_shared<concurrency::Polling>();
  vexoServer->SharePolling(polling);
  lorqServer->SharePolling(polling);
  const int vexoPort = portFromEnv("OVRA_VEXO_PORT", 4041);
  // Every bridge connection is a gRPC client of the register access service on 127.0.0.1, which
  // knows it from other local clients by a secret that only the two share.
  const auto bridgeSecret = makeBridgeSecret(*vexoLog);
  vexoServer->UseBridgeSecret(bridgeSecret);
  auto bridgeSettings = bridgeSettingsFromEnv(*vexoLog, reach, hostProgram.empty(), view ? view->metrics : nullptr);
  bridgeSettings.secret = bridgeSecret;
  auto bridge = std::make_shared<tcp_bridge::TcpBridge>(static_cast<uint32_t>(vexoPort), std::move(bridgeSettings));
  auto readiness = reportHealth(program, *manager, *vexoServer, *lorqServer);
  const int lorqPort = portFromEnv("OVRA_LORQ_PORT", 4042);
  const int bridgePort = portFromEnv("OVRA_BRIDGE_PORT", 4043);
  if (view) {
    view->board = std::make_shared<status::StatusBoard>(
        status::Sources{.registers = vexoServer,
                        .terminals = lorqServer,
                        .bridge = bridge,
                        .logs = {{"qgs_vexo.log", vexoLog}, {"qgs_lorq.log", lorqLog}},
                        .driverPath = vexo10::DefaultLibraryPlace(),
                        .driverMode = hostProgram.empty() ? "inline" : "hosted",
                        .stateDir = outcomes.folder,
                        .stateWarning = outcomes.warning,
                        .outcomesOpen = outcomes.store != nullptr,
                        .unknownOutcomes = outcomes.store ? std::function<std::size_t()>([store = outcomes.store] {
                          return store->GetUsage().unknown;
                        })
                                                          : nullptr,
                        .terminalThreads = peers.maxThreads});
    view->metrics->Add(status::Gauges(view->board, view->metrics));
    if (outcomes.store) view->metrics->Add(outcomeStoreFigures(outcomes.store));
    view->metrics->Add(metrics::ProcessFigures());
  }
  auto leftovers = sortLeftoversOnceAllListen(logChecker);
  auto listening = [&](std::string name, const std::vector<std::string>& addresses, int port) {
    return [told = onFrontEndListening(readiness, view, vexoLog, std::move(name), addresses, port),
            leftovers](int bound) {
      told(bound);
      leftovers();
    };
  };

  // The addresses each front end listens on, on lines of their own: the "has started" lines are
  // what scripts wait for.
  printLine(fmt::format("User Server listens on {}\n", joinedWithPort(reach.vexo, vexoPort)));
  printLine(fmt::format("Lorq Server listens on {}\n", joinedWithPort(reach.lorq, lorqPort)));
  printLine(fmt::format("TcpBridge Server listens on {}\n", joinedWithPort(reach.bridge, bridgePort)));
  program.StartFrontEnd(fmt::format("User Server has started on the port {}\n", vexoPort),
                        [manager, vexoServer, vexoPort, onListening = listening("registers", reach.vexo, vexoPort)] {
                          return vexoServer->RunBlocked(vexoPort, onListening);
                        });
  program.StartFrontEnd(fmt::format("Lorq Server has started on the port {}\n", lorqPort),
                        [manager, lorqServer, lorqPort, onListening = listening("terminals", reach.lorq, lorqPort)] {
                          return lorqServer->RunBlocked(lorqPort, onListening);
                        });
  program.StartFrontEnd(
      fmt::format("TcpBridge Server has started on the port {}\n", bridgePort),
      [bridge, bridgePort, onListening = listening("bridge", reach.bridge, bridgePort)] {
        return bridge->StartServer(bridgePort, onListening);
      });
}
