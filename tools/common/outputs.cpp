#include "outputs.h"

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova::tools {

namespace {

struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity &o) const { return device == o.device && inode == o.inode; }
};

// The file a name stands for, when it exists; "-" as an input is stdin.
bool IdentityOf(const std::string &path, bool input, Identity &id, struct stat &st) {
    const int r = input && IsStdio(path) ? fstat(STDIN_FILENO, &st) : stat(path.c_str(), &st);
    if (r != 0) return false;
    id = {st.st_dev, st.st_ino};
    return st.st_ino != 0;  // a system without inode numbers tells nothing apart
}

// The name a path stands for, its links and dots resolved as far as it
// exists: two names of one file that is still to be made compare equal.
std::string Resolved(const std::string &path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return path;
    const std::filesystem::path name = std::filesystem::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal().string() : name.string();
}

bool Asked(const std::string &path) {
    std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", path.c_str());
    std::fflush(stderr);
    char answer[16] = {};
    if (!std::fgets(answer, sizeof answer, stdin)) return false;
    return answer[0] == 'y' || answer[0] == 'Y';
}

}  // namespace

void AddOverwriteOptions(CLI::App &app, Overwrite &mode) {
    app.add_flag_callback(
        "-y,--overwrite", [&mode] { mode = Overwrite::Yes; }, "replace outputs that exist");
    app.add_flag_callback(
        "-n,--no-overwrite", [&mode] { mode = Overwrite::No; },
        "never replace an output that exists (exit with status 1 instead)");
}

Status CheckOutputs(const std::vector<std::string> &inputs, const std::vector<std::string> &outputs, Overwrite mode) {
    // Inputs: by the file they are (hard links too) and by the name they
    // resolve to; standard input is read once.
    std::vector<std::pair<Identity, std::string>> seen;
    std::vector<std::pair<std::string, std::string>> resolved;  // resolved name, as given
    bool stdinTaken = false;
    for (const std::string &in : inputs) {
        if (in.empty()) continue;
        if (IsStdio(in)) {
            if (stdinTaken) return Status::Usage("standard input (-) is named as two inputs; it can be read once");
            stdinTaken = true;
        } else {
            resolved.emplace_back(Resolved(in), in);
        }
        Identity id{};
        struct stat st {};
        if (IdentityOf(in, true, id, st)) seen.emplace_back(id, in);
    }
    const size_t inputCount = seen.size(), inputNames = resolved.size();
    std::vector<std::string> names;
    std::string toStdout;
    for (const std::string &out : outputs) {
        if (out.empty()) continue;
        if (IsStdio(out) || out == "/dev/stdout") {
            if (!toStdout.empty())
                return Status::Usage("two outputs ask for standard output (" + toStdout + " and " + out +
                                     "); only one can have it");
            toStdout = out;
            continue;
        }
        for (const std::string &n : names)
            if (n == out) return Status::Usage(out + " is named as two outputs");
        names.push_back(out);
        // By name first: the file need not exist yet.
        const std::string name = Resolved(out);
        for (size_t i = 0; i < resolved.size(); ++i)
            if (resolved[i].first == name)
                return Status::Usage(
                    i < inputNames ? out + " is the input " + resolved[i].second + "; refusing to write over it"
                                   : out + " and " + resolved[i].second + " are one file: two outputs cannot share it");
        resolved.emplace_back(name, out);
        Identity id{};
        struct stat st {};
        const bool known = IdentityOf(out, false, id, st);
        if (!known && st.st_mode == 0) continue;  // not there yet
        for (size_t i = 0; known && i < seen.size(); ++i)
            if (seen[i].first == id)
                return Status::Usage(out + (i < inputCount ? " is the input " : " is the same file as the output ") +
                                     seen[i].second + "; refusing to write over it");
        seen.emplace_back(id, out);
        if (!S_ISREG(st.st_mode)) continue;
        if (mode == Overwrite::Yes) continue;
        // The answer cannot come from an input.
        const bool canAsk =
            mode == Overwrite::Ask && !stdinTaken && isatty(STDIN_FILENO) == 1 && isatty(STDERR_FILENO) == 1;
        if (canAsk && Asked(out)) continue;
        return Status::Usage(out + " already exists; -y overwrites it" +
                             (mode == Overwrite::No ? std::string(" (not with -n)") : std::string()));
    }
    return {};
}

void RemoveOutput(const std::string &path) {
    struct stat st {};
    if (!path.empty() && !IsStdio(path) && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        std::remove(path.c_str());
}

}  // namespace kestrova::tools
