// kestrova-compare: one crop of the same frame of several YUV4MPEG2 files,
// enlarged and labelled side by side in a PNG, to compare what different
// deinterlacers (or decoders) make of one picture.

#include "cli.h"
#include "files.h"
#include "outputs.h"
#include "png.h"
#include "y4m.h"

#include <cstring>
#include <memory>

namespace kt = kestrova::tools;

namespace {

// Filled by the option parser in main and only read by Compare.
struct Options {
    std::vector<std::string> inputs;  // LABEL=FILE.y4m
    std::string output;
    uint64_t frame = 0;
    int crop[4] = {0, 0, 0, 0};  // x, y, w, h; w 0: the whole picture
    int zoom = 1;
    kt::Overwrite overwrite = kt::Overwrite::Ask;
};

// Frame `index` of a Y4M file as RGB.
kt::Status ReadFrame(const std::string &path, uint64_t index, kt::RgbImage &rgb) {
    kt::ToolFile in;
    if (kt::Status s = in.Open(path, "rb"); !s.Ok()) return s;
    y4m::StreamHeader header;
    std::string error, line;
    if (!y4m::ReadStreamHeader(in.Get(), &header, &error)) return kt::Status::Failed(path + ": " + error);
    // The Y4M layout rounds chroma sizes up, while YuvToRgb rounds them down. At width 5 the file
    // has 3 chroma columns and the converter would step by 2, so only even sizes, where both
    // agree, go on.
    if (header.width % 2 || header.height % 2) return kt::Status::Failed(path + ": odd picture sizes are not compared");
    std::vector<uint8_t> planes(y4m::FrameBytes(header));
    // Reads every frame up to the wanted one into the same buffer. Seeking would not work on a
    // pipe, and frame header lines may differ in length.
    for (uint64_t i = 0; i <= index; ++i) {
        const y4m::ReadResult r = y4m::ReadFrame(in.Get(), planes.size(), &line, planes.data(), &error);
        // `i` frames were read before the end, so it is also the count to report: frame 10 of a
        // 10-frame file fails with "(10 frames)".
        if (r == y4m::ReadResult::End)
            return kt::Status::Failed(path + ": has no frame " + std::to_string(index) + " (" + std::to_string(i) +
                                      " frames)");
        if (r == y4m::ReadResult::Error) return kt::Status::Failed(path + ": " + error);
    }
    if (!kt::YuvToRgb(planes.data(), header.width, header.height, header.width, header.height, rgb))
        return kt::Status::Failed(path + ": cannot convert to RGB");
    return {};
}

// Crops all inputs first, because the sheet can be made only once every image and label has been
// measured. The first input that fails ends the run before the output is opened.
kt::Status Compare(const Options &o) {
    constexpr int kGap = 12, kScale = 3;
    constexpr kt::Rgb kBackground{24, 24, 24}, kText{250, 250, 250};
    std::vector<std::pair<std::string, kt::RgbImage>> crops;
    for (const std::string &input : o.inputs) {
        // The first '=' splits label from file, so later ones belong to the file name. Without
        // one, the whole argument serves as both. main has to split the same way for its check of
        // the outputs.
        const size_t eq = input.find('=');
        const std::string label = eq == std::string::npos ? input : input.substr(0, eq);
        const std::string path = eq == std::string::npos ? input : input.substr(eq + 1);
        kt::RgbImage frame;
        if (kt::Status s = ReadFrame(path, o.frame, frame); !s.Ok()) return s;
        // Zero stands only for an absent --crop, as the option refuses a width or height below 1.
        const int w = o.crop[2] ? o.crop[2] : frame.width, h = o.crop[3] ? o.crop[3] : frame.height;
        // Checked for each input, since the files may differ in picture size.
        if (o.crop[0] + w > frame.width || o.crop[1] + h > frame.height)
            return kt::Status::Usage("--crop lies outside the " + std::to_string(frame.width) + "x" +
                                     std::to_string(frame.height) + " picture of " + path);
        crops.emplace_back(label, kt::CropZoom(frame, o.crop[0], o.crop[1], w, h, o.zoom));
    }
    const int label = kt::TextHeight(kScale) + kGap;
    // Each column is as wide as its image or its label, whichever is wider, with a gap on both
    // sides: two images 320 wide with shorter labels need 12 + 332 + 332 = 676.
    int width = kGap, height = 0;
    for (const auto &[name, image] : crops) {
        width += std::max(image.width, kt::TextWidth(name, kScale)) + kGap;
        height = std::max(height, image.height);
    }
    kt::RgbImage sheet(width, kGap + label + height + kGap, kBackground);
    int x = kGap;
    // The step of x must match the sum that gave the sheet its width, or the last columns would
    // not fit. Images align at the top, below the row of labels.
    for (const auto &[name, image] : crops) {
        kt::DrawText(sheet, x, kGap, name, kScale, kText);
        kt::Blit(sheet, image, x, kGap + label);
        x += std::max(image.width, kt::TextWidth(name, kScale)) + kGap;
    }
    return kt::WritePng(o.output, sheet);
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Puts one crop of the same frame of several YUV4MPEG2 files side by side, enlarged and labelled.",
                 "kestrova-compare"};
    kt::SetUpApp(app);
    Options o;
    app.add_option("INPUTS", o.inputs, "the files, each as LABEL=FILE.y4m (or FILE.y4m; - for stdin, once)")
        ->required();
    app.add_option("-o,--output", o.output, "the PNG to write (- for stdout)")->required()->type_name("FILE.png");
    app.add_option("--frame", o.frame, "the frame to take, counted from 0 (default 0)");
    app.add_option_function<std::string>(
           "--crop",
           [&o](const std::string &v) {
               // Parsed into a local array, so o.crop changes only once all four numbers are
               // accepted.
               int c[4];
               char tail = 0;
               // The extra %c catches trailing text: "0,0,64,64" converts 4 items, "0,0,64,64x"
               // converts 5 and is refused.
               if (std::sscanf(v.c_str(), "%d,%d,%d,%d%c", &c[0], &c[1], &c[2], &c[3], &tail) != 4 || c[0] < 0 ||
                   c[1] < 0 || c[2] < 1 || c[3] < 1)
                   throw CLI::ValidationError("--crop", "wants X,Y,W,H, not '" + v + "'");
               std::memcpy(o.crop, c, sizeof c);
           },
           "the part of the picture to show (default: all of it)")
        ->type_name("X,Y,W,H");
    app.add_option("--zoom", o.zoom, "each pixel becomes ZOOM x ZOOM (default 1)")->check(CLI::Range(1, 16));
    kt::AddOverwriteOptions(app, o.overwrite);
    // A negative result means go on; anything else is the exit code.
    if (const int code = kt::Parse(app, argc, argv); code >= 0) return code;
    // The labels are taken off so that CheckOutputs sees real file names. It runs before Compare,
    // so a refused output is reported before any frame is read.
    std::vector<std::string> files;
    for (const std::string &input : o.inputs)
        files.push_back(input.find('=') == std::string::npos ? input : input.substr(input.find('=') + 1));
    if (kt::Status s = kt::CheckOutputs(files, {o.output}, o.overwrite); !s.Ok())
        return kt::Finish("kestrova-compare", s);
    return kt::Finish("kestrova-compare", Compare(o));
}
