// For the comm manager's own files only: a viewer's address and port ("10.20.1.5:1234") as
// its lines write them, in the set-up (CommManagerSetup.cpp) and at a visit's end.
#pragma once

#include "net/SocketComm.h"

#include <string>

std::string Peer(const CSocketComm& socket);
