/*
 * Writes a log with one row per picture, as CSV or as a JSON array. Open picks the format from the
 * path and writes the head, Add appends rows, and Close ends the array and closes the file. Given
 * an empty path, Open leaves file_ unopened and the other two do nothing, so a caller need not
 * check whether a log was asked for.
 */
#include "framelog.h"

#include <cerrno>
#include <cstring>

namespace kestrova::decode {

namespace {

// A CSV field: quoted, with its quotes doubled.
std::string Csv(const std::string &text) {
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// A JSON string, with what JSON asks to be escaped.
std::string Json(const std::string &text) {
    std::string out = "\"";
    // Unsigned, because bytes of UTF-8 from 0x80 up could be negative as plain char and would then
    // be taken for control characters.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

}  // namespace

Status FrameLog::Open(const std::string &path) {
    if (path.empty()) return {};
    path_ = path;
    json_ = path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0;
    if (Status s = file_.Open(path, "w"); !s.Ok()) return s;
    // The JSON head has no line break, as each entry brings its own in front.
    const char *head =
        json_ ? "[" : "index,packet,time_ms,kind,width,height,bytes,after_damage,user_text,value1,value2\n";
    if (std::fputs(head, file_.Get()) < 0) return Status::Failed(path_ + ": write failed");
    return {};
}

Status FrameLog::Add(const FrameEntry &e) {
    if (!file_) return {};
    // Takes off the module's offset: 1 gives "0", while 0 (no time) gives null in JSON and an
    // empty field in CSV.
    const std::string time = e.timestamp ? std::to_string(e.timestamp - 1) : (json_ ? "null" : "");
    int n;
    if (json_) {
        n = std::fprintf(
            file_.Get(),
            "%s\n{\"index\":%llu,\"packet\":%llu,\"time_ms\":%s,\"kind\":\"%s\",\"width\":%u,\"height\":%u,"
            "\"bytes\":%u,\"after_damage\":%s,\"user_text\":%s,\"value1\":%u,\"value2\":%u}",
            first_ ? "" : ",", static_cast<unsigned long long>(e.index), static_cast<unsigned long long>(e.packet),
            time.c_str(), e.kind, e.width, e.rows, e.bytes, e.afterDamage ? "true" : "false", Json(e.text).c_str(),
            e.value1, e.value2);
    } else {
        n = std::fprintf(file_.Get(), "%llu,%llu,%s,%s,%u,%u,%u,%d,%s,%u,%u\n",
                         static_cast<unsigned long long>(e.index), static_cast<unsigned long long>(e.packet),
                         time.c_str(), e.kind, e.width, e.rows, e.bytes, e.afterDamage ? 1 : 0, Csv(e.text).c_str(),
                         e.value1, e.value2);
    }
    // From the second entry on, the comma goes in front, so none trails after the last one.
    first_ = false;
    return n < 0 ? Status::Failed(path_ + ": write failed") : Status{};
}

// A log without pictures still ends as a valid empty array.
Status FrameLog::Close() {
    if (!file_) return {};
    if (json_ && std::fputs("\n]\n", file_.Get()) < 0) return Status::Failed(path_ + ": write failed");
    return file_.Close();
}

}  // namespace kestrova::decode
