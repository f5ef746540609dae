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
    // Opens the key, making it (and any missing key above it) when it is not there; a new key
    // takes the access list its parent gives. `created` tells whether it was made here.
    LONG Create(LPCWSTR subKey, REGSAM access, bool& created) {
        HKEY opened = nullptr;
        DWORD disposition = 0;
        LONG code = RegCreateKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    access, nullptr, &opened, &disposition);
        if (code == ERROR_SUCCESS)
            hKey = opened;
        created = code == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY;
        return code;
    }
    HKEY get() const { return hKey; }

  private:
    HKEY hKey = nullptr;
};
