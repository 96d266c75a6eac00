// The command-line conventions that every Kestrova tool shares: CLI11 with
// --help and --version, one-line errors that name the bad option, and the
// exit statuses of status.h.
#ifndef KESTROVA_TOOLS_CLI_H
#define KESTROVA_TOOLS_CLI_H

#include "status.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace kestrova::tools {

// An app named after the tool, with --version and one-line parse errors.
void SetUpApp(CLI::App &app);

// Parses the command line. -1: go on; otherwise the status to exit with
// (0 after --help or --version, kExitUsage after a message on stderr).
int Parse(CLI::App &app, int argc, char **argv);

// Prints "tool: message" on stderr unless the status is Ok; its exit status.
int Finish(const std::string &tool, const Status &status);

// Parses "WxH" with both sides 1..16384.
bool ParseSize(const std::string &text, uint32_t &width, uint32_t &height);

// Adds an option that takes WxH.
CLI::Option *AddSizeOption(CLI::App &app, const std::string &name, uint32_t (&size)[2], const std::string &help);

// Adds an option that may be given again and again, one value each time;
// take gets every value in order and throws CLI::ValidationError to refuse one.
CLI::Option *AddRepeatedOption(CLI::App &app, const std::string &name, std::function<void(const std::string &)> take,
                               const std::string &help);

}  // namespace kestrova::tools

#endif
