// The process record every request context carries: its cells, the text logs, the
// shutdown secret key, the chat-log database with its writer thread, the slow-HTTP
// flag and the time of the last data-file update. Made once at start.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "foundation/log_channels.h"
#include "foundation/request_context.h"
#include "foundation/sqlite_binding.h"

namespace lanternhop {

// Opens chat-log.sqlite3 in the directory of kind "sqlite3 chatlog" and creates its
// five tables (existing rows are kept). Raises the error of the open or of a
// CREATE statement.
Database open_chat_log_database();

// 32 lowercase hexadecimal digits made from 128 bits of the system's random
// source. Raises std::runtime_error when the source fails.
std::string make_secret_key();

// Builds the process record in its fixed order: cells, the text logs of
// `textLogDirectory`, the secret key, the chat-log database and its writer
// "lhn:chatlogchan", the slow-HTTP flag, the data-file update time (start minus
// 60 000 s). The flag is "1" or "0" of LANTERNHOP_USE_HTTP10 when it is exactly
// that, else what `useHttp10` answers (called only then). Errors are raised to the
// caller; threads started before an error keep running.
GlobalRefStuff setup_global_state(const EnvironmentSettings& settings, const std::function<bool()>& useHttp10,
                                  const std::filesystem::path& textLogDirectory = "logs/info");

// setup_global_state with the settings read from the environment now.
GlobalRefStuff make_global_state(const std::function<bool()>& useHttp10,
                                 const std::filesystem::path& textLogDirectory = "logs/info");

// Everything a run mode starts with, made once per process.
struct ProcessLogState {
  LogChannels channels;
  GlobalRefStuff global;
};

// The log queues and their threads, then make_global_state; errors of the latter
// reach the caller while the log threads keep running.
ProcessLogState setup_log_channels_and_global_state(const std::function<bool()>& useHttp10,
                                                    const std::filesystem::path& textLogDirectory = "logs/info");

}  // namespace lanternhop
