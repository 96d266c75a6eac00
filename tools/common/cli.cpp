/*
 * Gives a tool its command-line behaviour from set-up to exit status. SetUpApp and the Add
 * functions configure the app before Parse runs it; refusals thrown by option callbacks surface in
 * Parse as usage errors. Finish later turns the tool's Status into its exit code.
 */
#include "cli.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace kestrova::tools {

void SetUpApp(CLI::App &app) {
    app.footer(
        "Exit status: 0 done, 1 bad usage, 2 unusable input or failed output, 3 done but something is missing "
        "(damaged input skipped, or an output asked for past the end).");
    // The name is read right here, so the app must have it before this call.
    // KESTROVA_TOOLS_VERSION has to be a string literal, as it is joined to the one before it.
    app.set_version_flag("--version", std::string(app.get_name()) + " " KESTROVA_TOOLS_VERSION);
    app.failure_message(
        [](const CLI::App *a, const CLI::Error &e) { return a->get_name() + ": " + e.what() + " (see --help)\n"; });
}

int Parse(CLI::App &app, int argc, char **argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // An unknown option is named first, even when a required argument is missing too.
        const std::vector<std::string> extra = app.remaining();
        // Exit code 0 marks --help and --version, which must not turn into errors. An ExtrasError
        // already names the unknown option, so it takes the normal path below.
        if (e.get_exit_code() != 0 && !extra.empty() && dynamic_cast<const CLI::ExtrasError *>(&e) == nullptr) {
            app.exit(CLI::ExtrasError(extra));
            return kExitUsage;
        }
        // exit prints the text and returns CLI11's own code; any nonzero one becomes kExitUsage.
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    return -1;
}

int Finish(const std::string &tool, const Status &status) {
    if (!status.Ok()) std::fprintf(stderr, "%s: %s\n", tool.c_str(), status.Message().c_str());
    return status.Code();
}

bool ParseSize(const std::string &text, uint32_t &width, uint32_t &height) {
    const size_t x = text.find('x');
    // At most five digits a side, so stoul cannot overflow. For "1920x1080", x is 4 and 4 digits
    // follow.
    if (x == std::string::npos || x == 0 || x + 1 >= text.size() || x > 5 || text.size() - x - 1 > 5) return false;
    const std::string w = text.substr(0, x), h = text.substr(x + 1);
    if (w.find_first_not_of("0123456789") != std::string::npos ||
        h.find_first_not_of("0123456789") != std::string::npos)
        return false;
    width = static_cast<uint32_t>(std::stoul(w));
    height = static_cast<uint32_t>(std::stoul(h));
    return width >= 1 && width <= 16384 && height >= 1 && height <= 16384;
}

// The callback keeps a reference to size, so the array must outlive parsing.
CLI::Option *AddSizeOption(CLI::App &app, const std::string &name, uint32_t (&size)[2], const std::string &help) {
    return app
        .add_option_function<std::string>(
            name,
            [&size, name](const std::string &v) {
                if (!ParseSize(v, size[0], size[1]))
                    throw CLI::ValidationError(name, "wants WxH (1..16384 each), not '" + v + "'");
            },
            help)
        ->type_name("WxH");
}

CLI::Option *AddRepeatedOption(CLI::App &app, const std::string &name, std::function<void(const std::string &)> take,
                               const std::string &help) {
    return app
        .add_option_function<std::vector<std::string>>(
            name,
            [take = std::move(take)](const std::vector<std::string> &values) {
                for (const std::string &v : values) take(v);
            },
            help)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace kestrova::tools
