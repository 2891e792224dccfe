#pragma once
// The driver library's own log configuration: the folders it logs into and the log4cpp
// properties file that ZDM10_LOG_CONFIG_FILE points it to.

#include <string>

#include "pkg/logger/logger.h"

namespace logger {

// Creates logDir/vexo_logs and logDir/temp, writes logDir/vexo10_log.properties unless it
// exists (an edited file is kept), then sets ZDM10_LOG_CONFIG_FILE to it. Notes and errors go
// to both logs, register access log first. The first failure stops the steps; the variable
// is then left unset. Call before the first driver instance is created.
void InitVexoLogs(Logger& vexoLog, Logger& lorqLog, const std::string& logDir = DefaultPath());

// The properties file for the driver's live logs in tempDir (no trailing slash).
std::string VexoLogProperties(const std::string& tempDir);

}  // namespace logger
