// kestrova-deint [--region X,Y,W,H]... [--kernel scalar|mmx|sse2|avx2|avx512|neon] [-y|-n] INPUT OUTPUT
//
// Deinterlaces a YUV4MPEG2 stream of 8-bit 4:2:0 frames: each frame goes in
// as a parity-1 field of its even rows and a parity-2 field of its odd rows,
// and the frame of the parity-2 call comes out, marked progressive. INPUT or
// OUTPUT may be "-". Columns and rows the deinterlacer leaves unwritten
// (widths off multiples of 8 and 16, an odd field height) keep the input
// frame's pixels. OUTPUT is checked as every tool checks its outputs
// (outputs.h) before anything is opened.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "deinterlace/deint.h"
#include "deinterlace/deint_cpu.h"
#include "files.h"
#include "outputs.h"
#include "y4m.h"

namespace {

constexpr int kMaxRegions = 4;

// The option callbacks fill this in during the parse, so it must outlive it. kernel has an effect
// only once forceKernel is set; the Scalar default forces nothing.
struct Options {
    std::vector<DeintRegion> regions;
    bool forceKernel = false;
    DeintKernel kernel = DeintKernel::Scalar;
    std::string input;
    std::string output;
    kestrova::tools::Overwrite overwrite = kestrova::tools::Overwrite::Ask;
};

int Fail(const std::string &message) {
    return kestrova::tools::Finish("kestrova-deint", kestrova::tools::Status::Failed(message));
}

// Takes exactly four decimal numbers joined by commas: "16,8,64,32" gives {16, 8, 64, 32}, while
// "16,8,64" and "16,8,64,32,1" fail on the character that follows a number. Negative numbers
// parse; whether the region fits the frame is left to DeintSetRegions in main. On failure region
// stays as it was.
bool ParseRegion(const std::string &text, DeintRegion *region) {
    long v[4];
    const char *p = text.c_str();
    for (int k = 0; k < 4; ++k) {
        char *end = nullptr;
        v[k] = std::strtol(p, &end, 10);
        // end == p means that no number was found, as in "1,,3,4". The range check keeps the
        // int32_t casts below from changing a value.
        if (end == p || v[k] < INT32_MIN || v[k] > INT32_MAX) return false;
        if (*end != (k < 3 ? ',' : '\0')) return false;
        p = end + 1;
    }
    *region = {int32_t(v[0]), int32_t(v[1]), int32_t(v[2]), int32_t(v[3])};
    return true;
}

void AddOptions(CLI::App &app, Options *options) {
    kestrova::tools::AddRepeatedOption(
        app, "--region",
        [options](const std::string &value) {
            DeintRegion r{};
            if (!ParseRegion(value, &r))
                throw CLI::ValidationError("--region", "bad region '" + value + "' (want X,Y,W,H)");
            options->regions.push_back(r);
            if (options->regions.size() > kMaxRegions) throw CLI::ValidationError("--region", "at most 4 regions");
        },
        "only deinterlace inside X,Y,W,H (up to 4 times)")
        ->type_name("X,Y,W,H");
    std::string built;
    // Kernel values are taken to run from 0 to kDeintKernelCount - 1; the ones built in are joined
    // as "a, b" for the help text.
    for (int32_t k = 0; k < kDeintKernelCount; ++k)
        if (DeintKernelBuilt(static_cast<DeintKernel>(k)))
            built += std::string(built.empty() ? "" : ", ") + DeintKernelName(static_cast<DeintKernel>(k));
    app.add_option_function<std::string>(
           "--kernel",
           [options](const std::string &value) {
               if (!DeintKernelFromName(value.c_str(), &options->kernel))
                   throw CLI::ValidationError("--kernel", "unknown kernel '" + value + "'");
               // A known name may still be absent from this build. Whether the processor can run
               // the kernel is checked later, in main.
               if (!DeintKernelBuilt(options->kernel))
                   throw CLI::ValidationError("--kernel", "kernel " + value + " is not built in this build");
               options->forceKernel = true;
           },
           "use this kernel; this build has " + built)
        ->type_name("NAME");
    app.add_option("INPUT", options->input, "YUV4MPEG2 file of 8-bit 4:2:0 frames, or - for stdin")->required();
    app.add_option("OUTPUT", options->output, "the deinterlaced frames, or - for stdout")->required();
    kestrova::tools::AddOverwriteOptions(app, options->overwrite);
}

struct StateDeleter {
    void operator()(DeintState *s) const { DeintDestroy(s); }
};

std::string CreateError(int32_t result, const y4m::StreamHeader &h) {
    switch (result) {
    case DEINT_ERR_RESOURCES: return "this processor lacks the SIMD level the deinterlacer needs, or memory ran out";
    case DEINT_ERR_SIZE:
        return "the deinterlacer refuses a " + std::to_string(h.width) + "x" + std::to_string(h.height) + " frame";
    default: return "the deinterlacer could not be created (" + std::to_string(result) + ")";
    }
}

// The deinterlacer writes every luma byte and width / 2 columns of 2 * floor(fieldHeight / 2) chroma rows;
// the rest of the output frame (the last chroma row of an odd count, the last chroma column of an odd
// width) keeps the input frame's bytes.
void CopyUnwritten(uint8_t *out, const uint8_t *in, int32_t w, int32_t h, int32_t cw) {
    const size_t lumaBytes = size_t(w) * size_t(h);
    const int32_t chromaRows = h / 2;
    const size_t chromaBytes = size_t(cw) * size_t(chromaRows);
    // Chroma rows come in pairs, one per field: h = 270 has 135 chroma rows, of which 134 are
    // written and the last is copied below.
    const int32_t writtenRows = 2 * (chromaRows / 2);
    for (size_t plane = 0; plane < 2; ++plane) {
        const size_t at = lumaBytes + plane * chromaBytes;
        // An odd width has one chroma column more than w / 2: with w = 129 and cw = 65, columns 0
        // to 63 are written and column 64 is copied row by row.
        if (w / 2 < cw)
            for (int32_t r = 0; r < writtenRows; ++r)
                out[at + size_t(r) * cw + cw - 1] = in[at + size_t(r) * cw + cw - 1];
        const size_t rest = at + size_t(writtenRows) * cw;
        std::memcpy(out + rest, in + rest, at + chromaBytes - rest);
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    CLI::App app{
        "Runs the deinterlacer over a YUV4MPEG2 stream: each frame as a field of its even rows and a "
        "field of its odd rows; the frames come out progressive.",
        "kestrova-deint"};
    kestrova::tools::SetUpApp(app);
    AddOptions(app, &options);
    if (const int code = kestrova::tools::Parse(app, argc, argv); code >= 0) return code;
    if (const kestrova::tools::Status s =
            kestrova::tools::CheckOutputs({options.input}, {options.output}, options.overwrite);
        !s.Ok())
        return kestrova::tools::Finish("kestrova-deint", s);

    kestrova::tools::ToolFile inFile;
    if (const kestrova::tools::Status s = inFile.Open(options.input, "rb"); !s.Ok())
        return kestrova::tools::Finish("kestrova-deint", s);
    std::FILE *const in = inFile.Get();

    y4m::StreamHeader header;
    std::string error;
    if (!y4m::ReadStreamHeader(in, &header, &error)) return Fail(error);
    const int32_t w = header.width, h = header.height;
    if (w < 128) return Fail("width " + std::to_string(w) + " is below 128");
    if (h < 8) return Fail("height " + std::to_string(h) + " is below 8 rows");
    // h / 2 serves as the field height and as the chroma row count, so an odd h would lose a row
    // in both.
    if (h % 2 != 0) return Fail("height " + std::to_string(h) + " is odd: frames must split into two fields");

    // Fields are every other row of the frame: twice the frame's pitches, no copy.
    const int32_t cw = y4m::ChromaWidth(header);
    if (options.forceKernel && !DeintKernelRuns(options.kernel))
        return Fail(std::string("kernel ") + DeintKernelName(options.kernel) + " does not run on this processor");
    // Comes before DeintCreate so that the state is made and run under the same mask, and after
    // the check that the processor can run the kernel.
    if (options.forceKernel) DeintSetCpuFlagsMask(DeintKernelFlags(options.kernel));
    DeintState *raw = nullptr;
    // Input pitches are doubled and output pitches are not, since fields go in but whole frames
    // come out: 1920x1080 with cw = 960 gives field height 540, input pitches 3840 and 1920, and
    // output pitches 1920 and 960.
    const int32_t created = DeintCreate(&raw, w, h / 2, 2 * w, 2 * cw, w, cw);
    if (created != DEINT_OK) return Fail(CreateError(created, header));
    std::unique_ptr<DeintState, StateDeleter> state(raw);
    if (!options.regions.empty() &&
        DeintSetRegions(state.get(), options.regions.data(), int32_t(options.regions.size())) != DEINT_OK)
        return Fail("a region lies outside the " + std::to_string(w) + "x" + std::to_string(h) + " frame");

    // Opened only once the stream header, kernel, frame size and regions have been accepted, so a
    // refused input ends the tool before the output is opened.
    kestrova::tools::ToolFile outFile;
    if (const kestrova::tools::Status s = outFile.Open(options.output, "wb"); !s.Ok())
        return kestrova::tools::Finish("kestrova-deint", s);
    std::FILE *const out = outFile.Get();
    const std::string outHeader = y4m::ProgressiveHeader(header);
    if (std::fwrite(outHeader.data(), 1, outHeader.size(), out) != outHeader.size())
        return Fail("cannot write " + options.output);

    const size_t frameBytes = y4m::FrameBytes(header);
    const size_t lumaBytes = size_t(w) * size_t(h);
    const size_t chromaBytes = size_t(cw) * size_t(h / 2);
    // The parity-2 fields start one row in and are read to their last row's full pitch.
    std::vector<uint8_t> frame(frameBytes + size_t(w));
    std::vector<uint8_t> result(frameBytes);
    uint8_t *y = frame.data(), *u = y + lumaBytes, *v = u + chromaBytes;
    uint8_t *oy = result.data(), *ou = oy + lumaBytes, *ov = ou + chromaBytes;
    std::string frameLine;
    for (;;) {
        const y4m::ReadResult read = y4m::ReadFrame(in, frameBytes, &frameLine, frame.data(), &error);
        if (read == y4m::ReadResult::End) break;
        if (read == y4m::ReadResult::Error) return Fail(error);
        // result is reused from frame to frame; without this copy the bytes the deinterlacer skips
        // would keep the zeros they were created with.
        CopyUnwritten(result.data(), frame.data(), w, h, cw);
        // Both fields go in before anything is written out, parity 1 first. The two calls share
        // one output buffer, and what it holds after the second is the frame that is kept. The odd
        // rows begin one row into each plane: y + w, u + cw, v + cw.
        if (DeintProcess(state.get(), oy, ou, ov, y, u, v, 1) != DEINT_OK ||
            DeintProcess(state.get(), oy, ou, ov, y + w, u + cw, v + cw, 2) != DEINT_OK)
            return Fail("the deinterlacer refused a field");
        frameLine += '\n';
        if (std::fwrite(frameLine.data(), 1, frameLine.size(), out) != frameLine.size() ||
            std::fwrite(result.data(), 1, frameBytes, out) != frameBytes)
            return Fail("cannot write " + options.output);
    }
    // Closed explicitly because buffered bytes may fail to reach the file only now; the failure
    // then sets the exit code instead of being lost.
    if (const kestrova::tools::Status s = outFile.Close(); !s.Ok()) return kestrova::tools::Finish("kestrova-deint", s);
    return 0;
}
