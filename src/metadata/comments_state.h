// What the comment reader and writer keep in the context during one header
// pass: the request being served, copies of what the hooks need from it,
// and the result they leave for the entry point.
#pragma once

#include <cstdint>

namespace vorn {

class CommentFields;

// The value of commentPass during the pass that puts a new Photoshop
// segment behind SOI.
inline constexpr uint32_t kCommentPassNewPhotoshop = 237;

struct CommentState {
    // A CommentRequest (fltComment) or a SetCommentRequest (fltSetComment).
    const void* commentRequest;
    int32_t commentResult;
    void* commentBuffer;
    uint32_t commentId;
    // 0 for the first pass of fltSetComment, kCommentPassNewPhotoshop for
    // the second.
    uint32_t commentPass;
    // The record's fields as fltSetComment hands them to the updates.
    const CommentFields* fields;
};

}  // namespace vorn
