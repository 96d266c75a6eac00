// The user-data blocks that kestrova-pack puts into access units.

#include "pack.h"

namespace kestrova::pack {

// Turns the options' user data into SEI NAL units inside one access unit: AddUserData picks the
// blocks due at an index, and UserText fills that index into a format, copying it piece by piece
// so that inserted digits are not scanned again.
std::string UserText(const std::string &format, uint64_t frame) {
    static const std::string kField = "{frame}";
    std::string text;
    for (size_t pos = 0;;) {
        const size_t at = format.find(kField, pos);
        text += format.substr(pos, at == std::string::npos ? std::string::npos : at - pos);
        if (at == std::string::npos) return text;
        text += std::to_string(frame);
        pos = at + kField.size();
    }
}

void AddUserData(const Options &o, uint64_t index, sf::VideoCodec codec, sf::Bytes &unit) {
    auto add = [&unit, codec](uint16_t v1, uint16_t v2, std::string text) {
        if (text.size() > 247) text.resize(247);
        sf::InsertBeforeFirstSlice(
            unit, sf::MakeUserDataSei(sf::kUserDataUuid, sf::MakeUserDataBlock(v1, v2, text), codec), codec);
    };
    for (const UserDataAt &u : o.userData)
        if (u.unit == index) add(u.value1, u.value2, u.text);
    // With userEvery at 25, units 0, 25 and 50 get one; it must not be zero when userText is set.
    if (o.userText && index % o.userEvery == 0)
        add(o.userValues[0], o.userValues[1], UserText(o.userTextFormat, index));
}

}  // namespace kestrova::pack
