// The one owner of a folder listing: closed by the destructor on every way out.
#pragma once

#include "platform/platform.h"

class FindHandle {
  public:
    FindHandle(LPCWSTR pattern, WIN32_FIND_DATAW& entry) : hFind(FindFirstFileW(pattern, &entry)) {}
    ~FindHandle() {
        if (hFind != INVALID_HANDLE_VALUE)
            FindClose(hFind);
    }
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;

    bool Found() const { return hFind != INVALID_HANDLE_VALUE; }
    bool Next(WIN32_FIND_DATAW& entry) { return FindNextFileW(hFind, &entry) != FALSE; }

  private:
    HANDLE hFind;
};
