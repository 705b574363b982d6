/*
 * Looks up image comment fields by name or number and turns values written as text into the bytes
 * a comment record holds. ParseAssignments drives the work: it splits each operand at its equals
 * sign, gets the field from FindField and the bytes from EncodeValue, then adds an assignment or
 * extends an earlier one. EncodeValue chooses by the field's kind between copying the text and
 * calling the Parse helpers, which append binary numbers in the byte order of the host. Pointers
 * into the constant table kFields are handed out and compared as a field's identity, so its
 * entries must stay where they are.
 */
#include "comment_names.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <numeric>

namespace vornimg {

namespace {

// Every comment identifier with its name; the prefix tells where it lives.
const std::vector<Field> kFields = {
    {0, "Artist", Kind::Ascii, 0, false},
    {1, "Copyright", Kind::Ascii, 0, false},
    {2, "DateTime", Kind::Ascii, 0, false},
    {3, "ImageDescription", Kind::Ascii, 0, false},
    {4, "HostComputer", Kind::Ascii, 0, false},
    {5, "Make", Kind::Ascii, 0, false},
    {6, "Model", Kind::Ascii, 0, false},
    {7, "DocumentName", Kind::Ascii, 0, false},
    {8, "PageName", Kind::Ascii, 0, false},
    {9, "Software", Kind::Ascii, 0, false},
    {kCommentSegment, "Comment", Kind::Ascii, 0, false},
    {21, "Exif.ExifVersion", Kind::Undefined, 4, false},
    {22, "Exif.DateTimeOriginal", Kind::Ascii, 0, false},
    {23, "Exif.DateTimeDigitized", Kind::Ascii, 0, false},
    {24, "Exif.ShutterSpeedValue", Kind::SignedRational, 1, false},
    {25, "Exif.ApertureValue", Kind::Rational, 1, false},
    {26, "Exif.BrightnessValue", Kind::SignedRational, 1, false},
    {27, "Exif.ExposureBiasValue", Kind::SignedRational, 1, false},
    {28, "Exif.MaxApertureValue", Kind::Rational, 1, false},
    {29, "Exif.SubjectDistance", Kind::Rational, 1, false},
    {30, "Exif.MeteringMode", Kind::Short, 1, false},
    {31, "Exif.LightSource", Kind::Short, 1, false},
    {32, "Exif.Flash", Kind::Short, 1, false},
    {33, "Exif.FocalLength", Kind::Rational, 1, false},
    {34, "Exif.ExposureTime", Kind::Rational, 1, false},
    {35, "Exif.FNumber", Kind::Rational, 1, false},
    {36, "Exif.MakerNote", Kind::Undefined, 0, false},
    {37, "Exif.UserComment", Kind::CodedText, 0, false},
    {38, "Exif.SubSecTime", Kind::Ascii, 0, false},
    {39, "Exif.SubSecTimeOriginal", Kind::Ascii, 0, false},
    {40, "Exif.SubSecTimeDigitized", Kind::Ascii, 0, false},
    {41, "GPS.GPSVersionID", Kind::Bytes, 4, false},
    {42, "GPS.GPSLatitudeRef", Kind::Ascii, 0, false},
    {43, "GPS.GPSLatitude", Kind::Degrees, 3, false},
    {44, "GPS.GPSLongitudeRef", Kind::Ascii, 0, false},
    {45, "GPS.GPSLongitude", Kind::Degrees, 3, false},
    {46, "GPS.GPSAltitudeRef", Kind::Bytes, 1, false},
    {47, "GPS.GPSAltitude", Kind::Rational, 1, false},
    {48, "GPS.GPSTimeStamp", Kind::Time, 3, false},
    {49, "GPS.GPSSatellites", Kind::Ascii, 0, false},
    {50, "GPS.GPSStatus", Kind::Ascii, 0, false},
    {51, "GPS.GPSMeasureMode", Kind::Ascii, 0, false},
    {52, "GPS.GPSDOP", Kind::Rational, 1, false},
    {53, "GPS.GPSSpeedRef", Kind::Ascii, 0, false},
    {54, "GPS.GPSSpeed", Kind::Rational, 1, false},
    {55, "GPS.GPSTrackRef", Kind::Ascii, 0, false},
    {56, "GPS.GPSTrack", Kind::Rational, 1, false},
    {57, "GPS.GPSImgDirectionRef", Kind::Ascii, 0, false},
    {58, "GPS.GPSImgDirection", Kind::Rational, 1, false},
    {59, "GPS.GPSMapDatum", Kind::Ascii, 0, false},
    {60, "GPS.GPSDestLatitudeRef", Kind::Ascii, 0, false},
    {61, "GPS.GPSDestLatitude", Kind::Degrees, 3, false},
    {62, "GPS.GPSDestLongitudeRef", Kind::Ascii, 0, false},
    {63, "GPS.GPSDestLongitude", Kind::Degrees, 3, false},
    {64, "GPS.GPSDestBearingRef", Kind::Ascii, 0, false},
    {65, "GPS.GPSDestBearing", Kind::Rational, 1, false},
    {66, "GPS.GPSDestDistanceRef", Kind::Ascii, 0, false},
    {67, "GPS.GPSDestDistance", Kind::Rational, 1, false},
    {158, "Exif.FlashpixVersion", Kind::Undefined, 4, false},
    {159, "Exif.ColorSpace", Kind::Short, 1, false},
    {160, "Exif.ExposureProgram", Kind::Short, 1, false},
    {161, "Exif.SpectralSensitivity", Kind::Ascii, 0, false},
    {162, "Exif.ISOSpeedRatings", Kind::Short, 0, false},
    {163, "Exif.OECF", Kind::Undefined, 0, false},
    {164, "Exif.RelatedSoundFile", Kind::Ascii, 0, false},
    {165, "Exif.FlashEnergy", Kind::Rational, 1, false},
    {166, "Exif.SpatialFrequencyResponse", Kind::Undefined, 0, false},
    {167, "Exif.FocalPlaneXResolution", Kind::Rational, 1, false},
    {168, "Exif.FocalPlaneYResolution", Kind::Rational, 1, false},
    {169, "Exif.SubjectLocation", Kind::Short, 2, false},
    {170, "Exif.ExposureIndex", Kind::Rational, 1, false},
    {171, "Exif.SensingMethod", Kind::Short, 1, false},
    {172, "Exif.FileSource", Kind::Bytes, 1, false},
    {173, "Exif.SceneType", Kind::Bytes, 1, false},
    {174, "Exif.CFAPattern", Kind::Undefined, 0, false},
    {181, "IPTC.ApplicationRecordVersion", Kind::Iptc, 0, false},
    {182, "IPTC.ObjectTypeReference", Kind::Iptc, 0, false},
    {183, "IPTC.ObjectAttributeReference", Kind::Iptc, 0, true},
    {184, "IPTC.ObjectName", Kind::Iptc, 0, false},
    {185, "IPTC.EditStatus", Kind::Iptc, 0, false},
    {186, "IPTC.EditorialUpdate", Kind::Iptc, 0, false},
    {187, "IPTC.Urgency", Kind::Iptc, 0, false},
    {188, "IPTC.SubjectReference", Kind::Iptc, 0, true},
    {189, "IPTC.Category", Kind::Iptc, 0, false},
    {190, "IPTC.SupplementalCategories", Kind::Iptc, 0, true},
    {191, "IPTC.FixtureIdentifier", Kind::Iptc, 0, false},
    {192, "IPTC.Keywords", Kind::Iptc, 0, true},
    {193, "IPTC.ContentLocationCode", Kind::Iptc, 0, true},
    {194, "IPTC.ContentLocationName", Kind::Iptc, 0, true},
    {195, "IPTC.ReleaseDate", Kind::Iptc, 0, false},
    {196, "IPTC.ReleaseTime", Kind::Iptc, 0, false},
    {197, "IPTC.ExpirationDate", Kind::Iptc, 0, false},
    {198, "IPTC.ExpirationTime", Kind::Iptc, 0, false},
    {199, "IPTC.SpecialInstructions", Kind::Iptc, 0, false},
    {200, "IPTC.ActionAdvised", Kind::Iptc, 0, false},
    {201, "IPTC.ReferenceService", Kind::Iptc, 0, true},
    {202, "IPTC.ReferenceDate", Kind::Iptc, 0, true},
    {203, "IPTC.ReferenceNumber", Kind::Iptc, 0, true},
    {204, "IPTC.DateCreated", Kind::Iptc, 0, false},
    {205, "IPTC.TimeCreated", Kind::Iptc, 0, false},
    {206, "IPTC.DigitalCreationDate", Kind::Iptc, 0, false},
    {207, "IPTC.DigitalCreationTime", Kind::Iptc, 0, false},
    {208, "IPTC.OriginatingProgram", Kind::Iptc, 0, false},
    {209, "IPTC.ProgramVersion", Kind::Iptc, 0, false},
    {210, "IPTC.ObjectCycle", Kind::Iptc, 0, false},
    {211, "IPTC.By-line", Kind::Iptc, 0, true},
    {212, "IPTC.By-lineTitle", Kind::Iptc, 0, true},
    {213, "IPTC.City", Kind::Iptc, 0, false},
    {214, "IPTC.Sub-location", Kind::Iptc, 0, false},
    {215, "IPTC.Province-State", Kind::Iptc, 0, false},
    {216, "IPTC.Country-PrimaryLocationCode", Kind::Iptc, 0, false},
    {217, "IPTC.Country-PrimaryLocationName", Kind::Iptc, 0, false},
    {218, "IPTC.OriginalTransmissionReference", Kind::Iptc, 0, false},
    {219, "IPTC.Headline", Kind::Iptc, 0, false},
    {220, "IPTC.Credit", Kind::Iptc, 0, false},
    {221, "IPTC.Source", Kind::Iptc, 0, false},
    {222, "IPTC.CopyrightNotice", Kind::Iptc, 0, false},
    {223, "IPTC.Contact", Kind::Iptc, 0, true},
    {224, "IPTC.Caption-Abstract", Kind::Iptc, 0, false},
    {225, "IPTC.Writer-Editor", Kind::Iptc, 0, true},
    {226, "IPTC.LanguageIdentifier", Kind::Iptc, 0, false},
    {227, "Exif.SubjectArea", Kind::Short, 0, false},
    {228, "Exif.CustomRendered", Kind::Short, 1, false},
    {229, "Exif.ExposureMode", Kind::Short, 1, false},
    {230, "Exif.WhiteBalance", Kind::Short, 1, false},
    {231, "Exif.DigitalZoomRatio", Kind::Rational, 1, false},
    {232, "Exif.FocalLengthIn35mmFilm", Kind::Short, 1, false},
    {233, "Exif.SceneCaptureType", Kind::Short, 1, false},
    {234, "Exif.GainControl", Kind::Short, 1, false},
    {235, "Exif.Contrast", Kind::Short, 1, false},
    {236, "Exif.Saturation", Kind::Short, 1, false},
    {237, "Exif.Sharpness", Kind::Short, 1, false},
    {238, "Exif.DeviceSettingDescription", Kind::Undefined, 0, false},
    {239, "Exif.SubjectDistanceRange", Kind::Short, 1, false},
    {240, "Exif.ImageUniqueID", Kind::Ascii, 0, false},
    {241, "GPS.GPSProcessingMethod", Kind::CodedText, 0, false},
    {242, "GPS.GPSAreaInformation", Kind::CodedText, 0, false},
    {243, "GPS.GPSDateStamp", Kind::Ascii, 0, false},
    {244, "GPS.GPSDifferential", Kind::Short, 1, false},
};

// Splits at spaces, commas and tabs. Runs of separators count as one, so "1, 2" gives two words
// and a blank text gives none. A decimal comma also splits: "2,8" is two words and fails for a
// field that takes one value.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word, so no separate step is needed after the loop.
    for (const char c : text + " ") {
        if (c == ' ' || c == ',' || c == '\t') {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    return words;
}

// Takes a decimal number from 0 to limit and leaves *value untouched when it fails. The whole text
// must be used up, so "12x" is refused.
bool ParseUnsigned(const std::string& text, uint32_t limit, uint32_t* value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    // An empty text needs its own test because strtoull then leaves end on the terminating NUL,
    // just as after a full parse. The minus sign needs one because strtoull accepts it and wraps
    // the result around to a large unsigned number.
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || parsed > limit) {
        return false;
    }
    *value = static_cast<uint32_t>(parsed);
    return true;
}

// Copies the value as it lies in memory, so the bytes come out in the order of the host.
void Append32(std::string& out, uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }

// "N/D", or a decimal taken to as many places as a 32-bit numerator holds.
bool ParseRational(const std::string& text, bool isSigned, std::string& out) {
    // A fraction is stored as written, without reduction: "10/20" stays 10 and 20, while the
    // decimal "0.50" below becomes 1 and 2. A denominator of 0 is accepted.
    if (const size_t slash = text.find('/'); slash != std::string::npos) {
        char* end = nullptr;
        const long long top = std::strtoll(text.substr(0, slash).c_str(), &end, 10);
        if (*end != '\0') {
            return false;
        }
        uint32_t bottom = 0;
        // strtoll clamps a number too large for it to the ends of the long long range. Those lie
        // outside both 32-bit ranges, so the comparisons refuse it without a look at errno.
        if (!ParseUnsigned(text.substr(slash + 1), UINT32_MAX, &bottom) || (!isSigned && top < 0) ||
            top > (isSigned ? INT32_MAX : UINT32_MAX) || top < INT32_MIN) {
            return false;
        }
        // The cast keeps the two's complement bits of a negative numerator, so -1 is stored as
        // 0xFFFFFFFF.
        Append32(out, static_cast<uint32_t>(top));
        Append32(out, bottom);
        return true;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod also reads words such as "inf" and "nan". The finite test refuses them before the
    // value reaches the rounding and the integer casts, which have no result for them.
    if (text.empty() || *end != '\0' || !std::isfinite(value) || (!isSigned && value < 0)) {
        return false;
    }
    // The limit applies to the absolute value, so a signed decimal goes down to -2147483647, one
    // short of what the fraction form takes.
    const double limit = isSigned ? INT32_MAX : UINT32_MAX;
    const size_t point = text.find('.');
    const int places = point == std::string::npos ? 0 : static_cast<int>(text.size() - point - 1);
    // Nine places are the most that can be kept, as 10^9 is the largest power of ten that fits in
    // 32 bits, signed or unsigned.
    double denominator = std::pow(10.0, std::min(places, 9));
    // Gives up one decimal place at a time until the numerator fits. For an unsigned "5.123456789"
    // the denominator starts at 10^9, but 5123456789 is over 4294967295, so it drops to 10^8 and
    // the numerator is rounded to 512345679.
    while (denominator > 1 && std::fabs(std::round(value * denominator)) > limit) {
        denominator /= 10;
    }
    const double numerator = std::round(value * denominator);
    // Still too large with a denominator of 1 means that the whole part itself does not fit, as
    // with "5000000000".
    if (std::fabs(numerator) > limit) {
        return false;
    }
    const auto top = static_cast<int64_t>(numerator);
    const auto bottom = static_cast<int64_t>(denominator);
    // Reduces the fraction: "2.8" arrives as 28/10 and is stored as 14/5. The divisor of 0 and
    // bottom is bottom, so zero is stored as 0/1.
    const int64_t common = std::gcd(top < 0 ? -top : top, bottom);
    Append32(out, static_cast<uint32_t>(top / (common == 0 ? 1 : common)));
    Append32(out, static_cast<uint32_t>(bottom / (common == 0 ? 1 : common)));
    return true;
}

// Degrees alone become degrees, minutes and seconds (in hundredths).
bool ParseDegrees(const std::string& text, std::string& out) {
    const std::vector<std::string> words = Words(text);
    // Three words are taken as degrees, minutes and seconds, each an unsigned rational of its own.
    // If a later one fails, the earlier ones are already in out, so the caller must drop it.
    if (words.size() == 3) {
        return ParseRational(words[0], false, out) && ParseRational(words[1], false, out) &&
               ParseRational(words[2], false, out);
    }
    char* end = nullptr;
    const double degrees = words.size() == 1 ? std::strtod(words[0].c_str(), &end) : -1;
    // The word count must be tested first: end is still null unless there was exactly one word.
    // The range is written as a negated "inside" test so that NaN, which fails every comparison,
    // is refused too.
    if (words.size() != 1 || *end != '\0' || !(degrees >= 0 && degrees <= 360)) {
        return false;
    }
    const double whole = std::floor(degrees);
    const double minutes = std::floor((degrees - whole) * 60);
    // The part of a minute left over, times 60 seconds, times 100. For 48.8583 the fraction gives
    // 51.498 minutes, so 51 is kept and 0.498 * 6000 makes 2988, stored as 2988/100 seconds.
    const double hundredths = std::round(((degrees - whole) * 60 - minutes) * 6000);
    for (const auto& [top, bottom] : {std::pair<double, uint32_t>{whole, 1}, {minutes, 1}, {hundredths, 100}}) {
        Append32(out, static_cast<uint32_t>(top));
        Append32(out, bottom);
    }
    return true;
}

// Appends one binary value per word. A word is appended before its result is checked, so after a
// failure out holds unusable bytes and must be thrown away.
bool ParseNumbers(const Field& field, const std::string& text, std::string& out) {
    const std::vector<std::string> words = Words(text);
    // A count of 0 allows any number of values, but still at least one.
    if (words.empty() || (field.count != 0 && words.size() != field.count)) {
        return false;
    }
    for (const std::string& word : words) {
        uint32_t value = 0;
        bool parsed = false;
        switch (field.kind) {
            case Kind::Short:
                parsed = ParseUnsigned(word, 0xFFFF, &value);
                // Takes the first two bytes of the 32-bit value, which hold its low half on a
                // little-endian host.
                out.append(reinterpret_cast<const char*>(&value), 2);
                break;
            case Kind::Bytes:
            case Kind::Undefined:
                parsed = ParseUnsigned(word, 0xFF, &value);
                out.push_back(static_cast<char>(value));
                break;
            default:
                parsed = ParseRational(word, field.kind == Kind::SignedRational, out);
                break;
        }
        if (!parsed) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The character-code header of an Exif text that says "plain ASCII".
const char kAsciiCode[8] = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};

const std::vector<Field>& AllFields() { return kFields; }

bool SameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts are needed because tolower is undefined for negative values other than EOF,
        // and a plain char above 0x7F can be negative.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Returns a pointer into kFields, or null for a number the table skips, such as 10 to 20. Number 3
// finds ImageDescription; Comment has its own number, kCommentSegment.
const Field* FieldById(uint32_t id) {
    for (const Field& field : kFields) {
        if (field.id == id) {
            return &field;
        }
    }
    return nullptr;
}

// By its name, or by the number of its identifier.
const Field* FindField(const std::string& name) {
    // The whole name must match, prefix included: "exif.flash" is found but "Flash" is not.
    for (const Field& field : kFields) {
        if (SameIgnoringCase(name, field.name)) {
            return &field;
        }
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long id = std::strtoul(name.c_str(), &end, 10);
    // The test against UINT32_MAX matters where unsigned long has 64 bits: without it the cast
    // below would turn 4294967296 into 0 and find Artist.
    if (name.empty() || *end != '\0' || errno != 0 || id > UINT32_MAX || name[0] == '-') {
        return nullptr;
    }
    return FieldById(static_cast<uint32_t>(id));
}

// Comment and ImageDescription both yield 3, so the result alone does not tell these two fields
// apart.
uint32_t IdentifierOf(const Field& field) { return field.id == kCommentSegment ? kDescription : field.id; }

// The text kinds replace what is in out, while the numeric kinds append to it, so pass it empty.
// After false it may hold part of a value.
bool EncodeValue(const Field& field, const std::string& text, std::string& out) {
    switch (field.kind) {
        case Kind::Ascii:
            // A TIFF ASCII value ends with its NUL.
            out = text + '\0';
            return true;
        case Kind::Iptc:
            out = text;
            return true;
        case Kind::CodedText:
            // The length is given because the header contains zero bytes, at which a plain C
            // string copy would stop.
            out = std::string(kAsciiCode, sizeof kAsciiCode) + text;
            return true;
        case Kind::Undefined:
            if (field.count == 1) {
                return ParseNumbers(field, text, out);
            }
            // The characters themselves are the bytes, so "0220" for Exif.ExifVersion keeps its
            // leading zero.
            out = text;
            return true;
        case Kind::Degrees:
            return ParseDegrees(text, out);
        case Kind::Time: {
            // Colons become spaces so that Words can split the time. "12:34:56.5" is stored as the
            // rationals 12/1, 34/1 and 113/2.
            std::string spaced = text;
            for (char& c : spaced) {
                c = c == ':' ? ' ' : c;
            }
            return ParseNumbers(Field{field.id, field.name, Kind::Rational, 3, false}, spaced, out);
        }
        default:
            return ParseNumbers(field, text, out);
    }
}

// NAME=TEXT pairs; a repeatable dataset's texts join with 0x01 bytes.
std::string ParseAssignments(const std::vector<std::string>& operands, std::vector<Assignment>& assignments) {
    // Stops at the first bad operand and returns its message. Assignments made from the operands
    // before it stay in the vector.
    for (const std::string& operand : operands) {
        // Only the first equals sign splits, so the text may contain more of them: "Artist=a=b"
        // gives the text "a=b".
        const size_t equals = operand.find('=');
        if (equals == std::string::npos) {
            return "'" + operand + "' is not NAME=TEXT";
        }
        const std::string name = operand.substr(0, equals);
        const std::string text = operand.substr(equals + 1);
        const Field* field = FindField(name);
        if (field == nullptr) {
            return "no comment is called '" + name + "'";
        }
        // A fresh string for each operand gives EncodeValue the empty output it needs, and
        // leftovers of a failed value never reach the assignments.
        std::string bytes;
        if (!EncodeValue(*field, text, bytes)) {
            return "'" + text + "' is not a value of " + field->name;
        }
        Assignment* earlier = nullptr;
        // Fields are compared by address, which works because FindField returns the same table
        // entry for a name in any letter case and for its number. Entries already in the vector
        // when the call began count as earlier ones too.
        for (Assignment& assignment : assignments) {
            earlier = assignment.field == field ? &assignment : earlier;
        }
        if (earlier == nullptr) {
            assignments.push_back({field, bytes});
        } else if (field->repeatable) {
            // Keywords "a" and "b" become the three bytes a, 0x01, b. In the table only Iptc
            // fields are repeatable, and their bytes are the bare text, so no NUL or header ends
            // up in the middle.
            earlier->bytes += kValueSeparator + bytes;
        } else {
            return std::string(field->name) + " is given twice";
        }
    }
    return {};
}

}  // namespace vornimg
