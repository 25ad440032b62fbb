// The fixed device connection parameters that both device stream channels read.
#pragma once

#include <string>

class CConnectionProfile {
public:
    CConnectionProfile() = default;
    virtual ~CConnectionProfile() = default;

    std::string m_DeviceName;        // named in the start failure line; empty
    int m_Kind = 0;                  // transport kind; RAPI serves 0 and 1
    int m_ConnectTimeout = 20;       // seconds to wait for the handheld
    unsigned char m_InvokeInputSize = 0;
};
