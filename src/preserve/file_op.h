// The shell's file operation, the one way the tool copies and deletes folder trees.
#pragma once

#include <string>

#include "platform/platform.h"

namespace carryover {

// A list of one path ended by two zeros, the form the shell's file operation takes.
using PathList = wchar_t[1024];

void FillList(PathList& list, const std::wstring& path);

// One shell file operation, silent: no progress, no question, no error box, no recycle bin.
// `code`, when given, takes what the shell returned (0 when it succeeded).
bool FileOp(UINT wFunc, const wchar_t* pFrom, const wchar_t* pTo, int* code = nullptr);

} // namespace carryover
