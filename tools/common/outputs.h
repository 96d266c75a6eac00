// What the tools do before they open an output, so that nothing of the
// user's is lost: no output may name an input or another output, and an
// existing file is replaced only with -y (or a yes on the terminal).
#ifndef KESTROVA_TOOLS_OUTPUTS_H
#define KESTROVA_TOOLS_OUTPUTS_H

#include "status.h"

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace kestrova::tools {

enum class Overwrite { Ask, Yes, No };

// Adds -y (overwrite outputs) and -n (never overwrite) to the app.
void AddOverwriteOptions(CLI::App &app, Overwrite &mode);

// True for "-", the standard input or output.
inline bool IsStdio(const std::string &path) { return path == "-"; }

// Checks the outputs (empty names are left out) against the inputs and each
// other before anything is opened for writing: Usage when one is the same
// file as an input or another output, by the name it resolves to (links
// and dots, so that two names of a file still to be made are told) and by
// device and inode (hard links); when two outputs ask for standard output
// ("-" or /dev/stdout) or two inputs for standard input; or when a regular
// file exists and may not be replaced. Ask asks on a terminal, once for
// each file, and refuses elsewhere. Devices and FIFOs are written to as
// they are.
Status CheckOutputs(const std::vector<std::string> &inputs, const std::vector<std::string> &outputs, Overwrite mode);

// Removes an output that a late usage error leaves without what was asked
// for: a regular file only, never standard output, a device or a FIFO.
void RemoveOutput(const std::string &path);

}  // namespace kestrova::tools

#endif
