// Start options given as dotted keys, and the paths of the data directory.
//
// An option is looked up, first hit wins: in the embedded configuration file
// at the dotted key; on the command line as --key=value, -key=value or --key
// followed by a word not starting with "-" (an empty value counts as absent;
// the option key, lower-cased with "_" turned to ".", is compared exactly);
// then the default. Getters read on every call; nothing is cached except
// WorkPath. No getter creates a directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/context.h"

namespace vek::options {

// Keeps the command-line words (without the program name). Call once in main.
void SetCommandLine(std::vector<std::string> args);
const std::vector<std::string>& CommandLine();
// True when -h, --help, -help or --h was given.
bool HelpRequested();

// The raw option value, or nullopt when absent.
std::optional<std::string> Lookup(const Context& ctx, std::string_view key);
// A value of the configuration file only (never the command line).
std::optional<std::string> ConfigOnly(const Context& ctx, std::string_view key);

std::string GetDataPath(const Context& ctx);
std::string GetServerPath(const Context& ctx);
std::string GetLogPath(const Context& ctx);
std::string GetUploadPath(const Context& ctx);
std::string GetRecordDevicePath(const Context& ctx);
std::string GetPluginsPath(const Context& ctx);
std::string GetBinPath(const Context& ctx);
std::string GetRecordLocationPath(const Context& ctx);

std::string GetMqAddr(const Context& ctx);
std::string GetMqServerIp(const Context& ctx);
int GetWebPort(const Context& ctx);
std::string GetDebugCode(const Context& ctx);
// True when the debug code option equals the configured code (constant time).
bool DebugCodeMatches(const Context& ctx);
// Equal texts, compared in a time that does not depend on where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);
// The key "/openapi/v1" requires in "X-Api-Key" ("openapi.apiKey" of the
// configuration file only; empty: none required).
std::string GetOpenApiKey(const Context& ctx);
std::string GetFirmwareUrl(const Context& ctx);
// The base of the firmware service's version lists ("firmware.listUrl";
// the same placeholder as "firmware.url" by default).
std::string GetFirmwareListUrl(const Context& ctx);
// PEM files of the firmware service's client: the only trusted root
// ("firmware.tls.ca"), the client certificate ("firmware.tls.cert") and its
// key ("firmware.tls.key"); empty by default.
std::string GetFirmwareTlsCa(const Context& ctx);
std::string GetFirmwareTlsCert(const Context& ctx);
std::string GetFirmwareTlsKey(const Context& ctx);
bool GetAutoStartEnable(const Context& ctx);
std::string GetAdminPassword(const Context& ctx);
std::string GetDebugPlugin(const Context& ctx);

std::string GetEnv(const Context& ctx);
std::string GetDebugTag(const Context& ctx);
int GetUdpTestPort(const Context& ctx);
bool GetFirmwareTest(const Context& ctx);

// The directory of the program's executable ("." when it cannot be found).
const std::string& WorkPath();
// The path of the program's executable ("" when it cannot be found).
std::string ExecutablePath();
std::string JoinExecPath(const std::vector<std::string>& parts);

// The usage text printed for --help.
std::string Usage();

}  // namespace vek::options
