// The comment names of vornimg: every comment identifier by the name the
// comment command and the encode command give it, and the bytes a comment
// record's pair holds for a value written as text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vornimg {

inline constexpr uint32_t kDescription = 3;
// Stands for the comment segment, which identifier 3 reads in a JPEG file.
inline constexpr uint32_t kCommentSegment = 0xFFFFFFFF;
inline constexpr char kValueSeparator = '\x01';

enum class Kind { Ascii, Bytes, Undefined, CodedText, Short, Rational, SignedRational, Degrees, Time, Iptc };

struct Field {
    uint32_t id;
    const char* name;
    Kind kind;
    // Values of a fixed-count field; 0 for any number.
    uint32_t count;
    bool repeatable;
};

// The character-code header of an Exif text that says "plain ASCII".
extern const char kAsciiCode[8];

// Every field, in the order the comment command lists them.
const std::vector<Field>& AllFields();
bool SameIgnoringCase(const std::string& a, const std::string& b);
const Field* FieldById(uint32_t id);
// By its name, in any letter case, or by the number of its identifier.
const Field* FindField(const std::string& name);
// The comment record's identifier of the field.
uint32_t IdentifierOf(const Field& field);

// The bytes the record's pair holds for TEXT; false when TEXT is no value
// of the field.
bool EncodeValue(const Field& field, const std::string& text, std::string& out);

struct Assignment {
    const Field* field;
    std::string bytes;
};

// NAME=TEXT pairs; a repeatable dataset's texts join with 0x01 bytes. An
// empty string, or what is wrong with the operands.
std::string ParseAssignments(const std::vector<std::string>& operands, std::vector<Assignment>& assignments);

}  // namespace vornimg
