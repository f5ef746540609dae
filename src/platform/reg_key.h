// The one owner of an open registry key: closed by the destructor on every way out.
#pragma once

#include "platform/platform.h"

class RegKey {
  public:
    RegKey() = default;
    ~RegKey() {
        if (hKey)
            RegCloseKey(hKey);
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    // Opens, never creates. A failed open leaves nothing to close.
    LONG Open(LPCWSTR subKey, REGSAM access) {
        HKEY opened = nullptr;
        LONG code = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, access, &opened);
        if (code == ERROR_SUCCESS)
            hKey = opened;
        return code;
    }
    HKEY get() const { return hKey; }

  private:
    HKEY hKey = nullptr;
};
