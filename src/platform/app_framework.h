// The windowing platform's application framework, reduced to what this program uses of it: one
// application object, and an initialisation that records the process's start-up values in it
// and keeps the system from showing error boxes.
#pragma once

#include "platform/platform.h"

class CWinApp {
  public:
    explicit CWinApp(LPCWSTR lpszAppName = nullptr);
    ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    LPCWSTR m_pszAppName;
    HINSTANCE m_hInstance = nullptr;
    LPWSTR m_lpCmdLine = nullptr;
    int m_nCmdShow = 0;
};

CWinApp* AfxGetApp();

// Non-zero when the framework is ready: there is an application object to initialise.
BOOL AfxWinInit(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);
