// quorl-pub's command line: the option table and the checks that need more
// than one option.
#pragma once

#include "tools/common/cli.h"
#include "tools/pub/pub_run.h"

namespace quorl::pub {

extern const cli::Tool kTool;

// Fills *options from the command line. Returns -1 to go on, or the exit
// status (0 after --help or --version, cli::kExitUsage after the error line).
int ParseOptions(int argc, char** argv, Options* options);

}  // namespace quorl::pub
