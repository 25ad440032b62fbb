// Who may control the handheld: the "AllowedViewers" list and "ListenAddress" of the
// settings file, and the visit lines of the log. Real sockets on the viewer port from
// several loopback addresses (127.0.0.2, 127.0.0.3, ... are all this machine's: a client
// binds its socket to one of them before it connects).
#include "RelayHarness.h"

#include "diag/Settings.h"
#include "net/ViewerAccess.h"

#include "TestLog.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <regex>

using namespace vtrelay;

namespace {

// ---- The list itself ------------------------------------------------------------------

unsigned long Ip(const char* text)
{
    unsigned long address = 0;
    EXPECT_TRUE(ParseIPv4(text, &address)) << text;
    return address;
}

TEST(ViewerAccessList, EntriesAllowAndRefuseTheRightAddresses)
{
    struct Case {
        const char* entry;
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"", "203.0.113.9", true},  // no list: everyone, as before
        {"   ", "203.0.113.9", true},
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"192.0.2.7/32", "192.0.2.7", true},
        {"192.0.2.7/32", "192.0.2.6", false},
        {"10.1.2.0/24", "10.1.2.255", true},
        {"10.1.2.0/24", "10.1.3.0", false},
        {"10.1.0.0/16", "10.1.200.3", true},
        {"10.1.0.0/16", "10.2.0.1", false},
        {"10.0.0.0/8", "10.255.255.255", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"10.1.2.3/16", "10.1.99.1", true},  // host bits of a range do not matter
        {"0.0.0.0/0", "203.0.113.9", true},
        {"10.1.0.0/16, 192.0.2.7", "192.0.2.7", true},
        {"10.1.0.0/16, 192.0.2.7", "10.1.0.1", true},
        {"10.1.0.0/16, 192.0.2.7", "192.0.2.70", false},
        {" 10.1.0.0 / 16 ,192.0.2.7 ", "10.1.4.4", true},  // blanks around everything
    };
    for (const Case& c : cases) {
        CViewerAccess access;
        std::string bad = "untouched";
        EXPECT_TRUE(access.Parse(c.entry, &bad)) << "'" << c.entry << "' bad item " << bad;
        EXPECT_EQ(access.Allows(Ip(c.address)), c.allowed) << "'" << c.entry << "' " << c.address;
    }
}

TEST(ViewerAccessList, AMalformedItemIsNamedAndRefusesEveryone)
{
    struct Case {
        const char* entry;
        const char* bad;
    };
    const Case cases[] = {
        {"10.1.0.0/16, 192.0.2.x", "192.0.2.x"},
        {"10.1.0.0/33", "10.1.0.0/33"},
        {"10.1.0.0/", "10.1.0.0/"},
        {"10.1.0", "10.1.0"},
        {"10.1.0.0.1", "10.1.0.0.1"},
        {"256.1.1.1", "256.1.1.1"},
        {"010.1.1.1", "010.1.1.1"},  // octal to some parsers, decimal to others
        {"10.1.0.0/16,", ""},        // a trailing comma: an empty item
        {"10.1.0.0/16,,192.0.2.7", ""},
        {"10.1.0.0/16 192.0.2.7", "10.1.0.0/16 192.0.2.7"},  // comma forgotten
        {"*", "*"},
        {"10.1.0.0/16; 192.0.2.7", "10.1.0.0/16; 192.0.2.7"},
    };
    for (const Case& c : cases) {
        CViewerAccess access;
        std::string bad = "untouched";
        EXPECT_FALSE(access.Parse(c.entry, &bad)) << c.entry;
        EXPECT_EQ(bad, c.bad) << c.entry;
        EXPECT_TRUE(access.AllowsNobody()) << c.entry;
        // Not even the addresses the good items name.
        for (const char* address : {"10.1.0.1", "192.0.2.7", "127.0.0.1"})
            EXPECT_FALSE(access.Allows(Ip(address))) << c.entry << " " << address;
    }
}

// ---- The relay with the list, from real loopback addresses ---------------------------

// One client connection bound to a chosen local address first.
class ClientFrom {
public:
    ~ClientFrom() { Close(); }
    // 0, or the socket error of bind or connect.
    int Connect(const char* from, const char* to = "127.0.0.1")
    {
        vttest::EnsureWinsock();
        Close();
        m_Socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr(from);
        if (bind(m_Socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return Fail();
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = inet_addr(to);
        remote.sin_port = htons(VIEWER_PORT);
        if (connect(m_Socket, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
            return Fail();
        const BOOL on = TRUE;
        setsockopt(m_Socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        int size = sizeof local;
        getsockname(m_Socket, reinterpret_cast<sockaddr*>(&local), &size);
        m_Port = ntohs(local.sin_port);
        return 0;
    }
    bool Send(const std::string& bytes)
    {
        return send(m_Socket, bytes.data(), static_cast<int>(bytes.size()), 0) ==
               static_cast<int>(bytes.size());
    }
    // Appends what comes until out holds n bytes; false on time-out or close.
    bool Receive(std::string& out, size_t n, DWORD timeoutMs)
    {
        const DWORD start = Now();
        while (out.size() < n) {
            if (Now() - start >= timeoutMs || Ready(timeoutMs - (Now() - start)) <= 0)
                return false;
            char buffer[4096];
            const int got = recv(m_Socket, buffer, sizeof buffer, 0);
            if (got <= 0)
                return false;
            out.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }
    // True when the bridge closes (or resets) the connection within the time; bytes
    // that come first make it false.
    bool ClosedByPeer(DWORD timeoutMs)
    {
        if (Ready(timeoutMs) <= 0)
            return false;
        char c;
        return recv(m_Socket, &c, 1, 0) <= 0;
    }
    // Nothing has come and the connection is still open after the time.
    bool QuietFor(DWORD ms) { return Ready(ms) == 0; }
    u_short Port() const { return m_Port; }
    void Close()
    {
        if (m_Socket != INVALID_SOCKET)
            closesocket(m_Socket);
        m_Socket = INVALID_SOCKET;
    }

private:
    int Fail()
    {
        const int error = WSAGetLastError();
        Close();
        return error;
    }
    int Ready(DWORD timeoutMs)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(m_Socket, &set);
        timeval tv{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
        return select(0, &set, nullptr, nullptr, &tv);
    }
    SOCKET m_Socket = INVALID_SOCKET;
    u_short m_Port = 0;
};

// A viewer from one address: both connections from there, each with its settings byte.
struct ViewerFrom {
    ClientFrom ui, screen;
    bool Connect(const char* from)
    {
        return ui.Connect(from) == 0 && ui.Send("\x02") && screen.Connect(from) == 0 &&
               screen.Send("\x02");
    }
};

size_t CountLines(const std::string& text)
{
    size_t n = 0;
    for (const std::string& line : vttest::LogMessages())
        n += line.find(text) != std::string::npos;
    return n;
}

class ViewerAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Log = vttest::UseFreshLog("relay_access.log");
        g_LogEnabled = 0;
        snprintf(g_IniPath, sizeof g_IniPath, "%s.ini", m_Log.c_str());
        DeleteFileA(g_IniPath);
        handheld.reset(new FakeHandheld);
        UseStandIn(handheld->Port());
        host.reset(new TestHost);
    }
    void TearDown() override
    {
        host.reset();
        handheld.reset();
        DeleteFileA(g_IniPath);
    }

    // Writes the settings file's section and (re)starts the engine, which reads it.
    void Configure(const std::string& allowed, const std::string& listen = "")
    {
        host->Stop();
        FILE* file = fopen(g_IniPath, "w");
        ASSERT_NE(file, nullptr);
        fprintf(file, "[Settings]\n");
        if (!allowed.empty())
            fprintf(file, "AllowedViewers=%s\n", allowed.c_str());
        if (!listen.empty())
            fprintf(file, "ListenAddress=%s\n", listen.c_str());
        fclose(file);
        host->Start();
    }

    // A whole visit from one address; false when the bridge does not serve it.
    void Visit(const char* from, int n)
    {
        ASSERT_TRUE(host->WaitListening(10000));
        ViewerFrom viewer;
        ASSERT_TRUE(viewer.Connect(from)) << from;
        ASSERT_TRUE(host->WaitConnected(15000)) << "viewer from " << from << " not served";
        viewer.ui.Close();
        viewer.screen.Close();
        ASSERT_TRUE(host->WaitRestarts(n, 15000));
    }

    std::string m_Log;
    std::unique_ptr<FakeHandheld> handheld;
    std::unique_ptr<TestHost> host;
};

TEST_F(ViewerAccess, ListedAddressesAreServedOthersClosedAtOnceWithoutARestart)
{
    struct Case {
        const char* entry;
        const char* allowed;  // served
        const char* refused;  // turned away; null: none for this entry
    };
    const Case cases[] = {
        {"", "127.0.0.9", nullptr},
        {"127.0.0.2", "127.0.0.2", "127.0.0.3"},
        {"127.0.0.2/32", "127.0.0.2", "127.0.0.3"},
        {"127.0.0.0/24", "127.0.0.200", "127.0.1.1"},
        {"127.4.0.0/16", "127.4.9.9", "127.5.0.1"},
        {"127.0.0.0/8", "127.9.9.9", nullptr},
        {"10.1.0.0/16,  127.0.0.7 , 192.0.2.7", "127.0.0.7", "127.0.0.8"},
    };
    int visits = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("AllowedViewers=") + c.entry);
        Configure(c.entry);
        ASSERT_TRUE(host->WaitListening(10000));
        ASSERT_NE(host->LastStartResult(), START_REFUSED);
        ++visits;
        if (c.refused) {
            host->Tray().Forget();
            const int restarts = host->Restarts();
            // The stranger first, the viewer right behind it, both waiting in the
            // listener's queue: turning the one away must not drop the other.
            ClientFrom stranger;
            ViewerFrom viewer;
            ASSERT_EQ(stranger.Connect(c.refused), 0);
            ASSERT_EQ(viewer.ui.Connect(c.allowed), 0);
            EXPECT_TRUE(stranger.ClosedByPeer(10000)) << c.refused << " was not turned away";
            const std::string line = std::string("CM::StartSocketNThreads:Refused viewer ") +
                                     c.refused + " (not in AllowedViewers)";
            EXPECT_TRUE(WaitFor([&] { return vttest::LogContains(line); }, 5000)) << line;
            EXPECT_EQ(host->Restarts(), restarts) << "a refusal needs no restart";

            ASSERT_TRUE(viewer.ui.Send("\x02"));
            ASSERT_EQ(viewer.screen.Connect(c.allowed), 0);
            ASSERT_TRUE(viewer.screen.Send("\x02"));
            ASSERT_TRUE(host->WaitConnected(15000)) << "viewer from " << c.allowed << " not served";
            // One Negotiating animation, the viewer's; none for the stranger.
            std::vector<std::string> calls;
            ASSERT_TRUE(WaitFor(
                [&] {
                    calls = host->Tray().Calls();
                    return !calls.empty() && calls.back() == "stopshow 100";
                },
                5000));
            EXPECT_EQ(calls, (std::vector<std::string>{"animate 105-107", "stopshow 100"}));
            viewer.ui.Close();
            viewer.screen.Close();
            ASSERT_TRUE(host->WaitRestarts(visits, 15000));
        } else {
            Visit(c.allowed, visits);
        }
        EXPECT_TRUE(vttest::LogContains(std::string("CM::StartSocketNThreads:Viewer ") + c.allowed +
                                        ":"))
            << c.allowed;
    }
}

TEST_F(ViewerAccess, AMalformedEntryRefusesEveryViewerUntilItIsCorrected)
{
    Configure("127.0.0.2, 127.0.0.x");
    EXPECT_EQ(host->LastStartResult(), START_REFUSED);
    EXPECT_EQ(CountLines("CM::Start:Malformed item \"127.0.0.x\" in AllowedViewers, refusing "
                         "every viewer"),
              1u);
    ClientFrom viewer;
    // Nobody listens: even the address the good item names is refused.
    EXPECT_EQ(viewer.Connect("127.0.0.2"), WSAECONNREFUSED);
    EXPECT_EQ(host->Restarts(), 0);

    // Suspend and Start read the corrected file.
    Configure("127.0.0.2");
    EXPECT_NE(host->LastStartResult(), START_REFUSED);
    Visit("127.0.0.2", 1);
}

TEST_F(ViewerAccess, AStrangerDuringTheSetUpAndTheSessionChangesNothingForTheViewer)
{
    Configure("127.0.0.2, 127.0.0.3");
    ASSERT_TRUE(host->WaitListening(10000));
    handheld->SetEcho(true);

    ClientFrom ui, screen, stranger, neighbour;
    ASSERT_EQ(ui.Connect("127.0.0.2"), 0);
    ASSERT_TRUE(ui.Send("\x02"));
    ASSERT_TRUE(WaitFor([] { return vttest::LogContains("UI connection accepted"); }, 10000));

    // While the set-up waits for the Screen connection: a stranger, then an allowed
    // address that is not the viewer's. Both are turned away; the set-up waits on.
    ASSERT_EQ(stranger.Connect("127.0.0.9"), 0);
    EXPECT_TRUE(stranger.ClosedByPeer(10000));
    ASSERT_EQ(neighbour.Connect("127.0.0.3"), 0);
    neighbour.Send("\x02");
    EXPECT_TRUE(neighbour.ClosedByPeer(10000)) << "a Screen connection from another address";
    EXPECT_TRUE(vttest::LogContains("CM::StartSocketNThreads:Refused viewer 127.0.0.9 (not in "
                                    "AllowedViewers)"));
    EXPECT_TRUE(vttest::LogContains("CM::StartSocketNThreads:Refused Screen connection from "
                                    "127.0.0.3 (the UI connection came from 127.0.0.2)"));
    EXPECT_FALSE(host->Engine().IsConnected());

    ASSERT_EQ(screen.Connect("127.0.0.2"), 0);
    ASSERT_TRUE(screen.Send("\x02"));
    ASSERT_TRUE(host->WaitConnected(15000));
    EXPECT_EQ(host->Restarts(), 0);
    const int uiStream = handheld->WaitStream("VtInvoke", 1, 5000);
    const int screenStream = handheld->WaitStream("VtScreen", 1, 5000);
    ASSERT_GE(uiStream, 0);
    ASSERT_GE(screenStream, 0);

    // During the session the listener is closed: a stranger cannot even connect, and
    // the viewer's traffic goes on both ways.
    ClientFrom late;
    EXPECT_NE(late.Connect("127.0.0.9"), 0);
    ASSERT_TRUE(ui.Send("ping"));
    std::string echoed;
    EXPECT_TRUE(ui.Receive(echoed, 4, 10000));
    EXPECT_EQ(echoed, "ping");
    ASSERT_TRUE(handheld->Send(screenStream, "\x01"));
    std::string shown;
    EXPECT_TRUE(screen.Receive(shown, 1, 10000));
    EXPECT_EQ(shown, "\x01");
    EXPECT_EQ(host->Restarts(), 0);
}

TEST_F(ViewerAccess, ListenAddressTakesOnlyThatAddress)
{
    Configure("", "127.0.0.2");
    ASSERT_TRUE(host->WaitListening(10000));
    EXPECT_NE(host->LastStartResult(), START_REFUSED);
    ClientFrom elsewhere;
    EXPECT_EQ(elsewhere.Connect("127.0.0.1", "127.0.0.1"), WSAECONNREFUSED);
    ClientFrom there;
    EXPECT_EQ(there.Connect("127.0.0.1", "127.0.0.2"), 0);
    ASSERT_TRUE(there.Send("\x02"));
    EXPECT_TRUE(WaitFor([] { return vttest::LogContains("UI connection accepted"); }, 10000));
    // Gone before its Screen connection: the set-up ends at once rather than in 20 s,
    // and (nothing of the handheld being open yet) without a restart: the listener, on
    // that address only, takes the next caller at once.
    there.Close();
    EXPECT_TRUE(WaitFor(
        [] {
            return vttest::LogContains("closed its UI connection before opening its Screen "
                                       "connection");
        },
        15000));
    EXPECT_EQ(host->Restarts(), 0);
    ClientFrom ui, screen;
    ASSERT_EQ(ui.Connect("127.0.0.1", "127.0.0.2"), 0);
    ASSERT_TRUE(ui.Send("\x02"));
    ASSERT_EQ(screen.Connect("127.0.0.1", "127.0.0.2"), 0);
    ASSERT_TRUE(screen.Send("\x02"));
    EXPECT_TRUE(host->WaitConnected(15000));
    EXPECT_EQ(host->Restarts(), 0);
}

TEST_F(ViewerAccess, AListenAddressThatCannotBeTakenKeepsTheRelayFromListening)
{
    struct Case {
        const char* listen;
        bool refused;  // by the settings; else tried again (the address may still come)
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        // Not an address of this PC (yet).
        {"192.0.2.1", false,
         {"SC::CreateListener:Could not bind socket",
          "SC::CreateListener:Could not bind to 192.0.2.1:5492 [WSAEADDRNOTAVAIL]",
          "CM::Start:Could not listen on 192.0.2.1:5492 (error 10049), trying again every 5 s"}},
        {"127.0.0.300", true, {"CM::Start:Malformed ListenAddress \"127.0.0.300\", not listening"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen);
        vttest::UseFreshLog(std::string("relay_access_") + c.listen + ".log");
        Configure("", c.listen);
        EXPECT_EQ(host->LastStartResult() == START_REFUSED, c.refused);
        EXPECT_EQ(vttest::LogMessages(), c.lines);
        ClientFrom viewer;
        EXPECT_EQ(viewer.Connect("127.0.0.1", "127.0.0.1"), WSAECONNREFUSED);
        EXPECT_EQ(host->Restarts(), 0);
    }
}

TEST_F(ViewerAccess, AVisitIsLoggedWithAddressesLengthAndBytesEachWay)
{
    Configure("127.0.0.5");
    ASSERT_TRUE(host->WaitListening(10000));
    ClientFrom ui, screen;
    const DWORD before = Now();
    ASSERT_EQ(ui.Connect("127.0.0.5"), 0);
    ASSERT_TRUE(ui.Send("\x02"));
    ASSERT_EQ(screen.Connect("127.0.0.5"), 0);
    ASSERT_TRUE(screen.Send("\x02"));
    ASSERT_TRUE(host->WaitConnected(15000));
    const DWORD connected = Now();
    const int uiStream = handheld->WaitStream("VtInvoke", 1, 5000);
    const int screenStream = handheld->WaitStream("VtScreen", 1, 5000);
    ASSERT_GE(uiStream, 0);
    ASSERT_GE(screenStream, 0);

    // 2 settings bytes + 7 from the viewer; 5 UI bytes + a 13-byte screen message to it.
    ASSERT_TRUE(ui.Send("1234567"));
    ASSERT_TRUE(handheld->WaitReceived(uiStream, 7, 5000));
    ASSERT_TRUE(handheld->Send(uiStream, "abcde"));
    std::string got;
    ASSERT_TRUE(ui.Receive(got, 5, 10000));
    ASSERT_TRUE(handheld->Send(screenStream, std::string("2\0\0\0\x04", 5) + "wxyzpqrs"));
    got.clear();
    ASSERT_TRUE(screen.Receive(got, 13, 10000));
    const DWORD beforeClose = Now();
    ui.Close();
    screen.Close();
    ASSERT_TRUE(host->WaitRestarts(1, 15000));
    const DWORD restarted = Now();

    const std::string log = vttest::ReadLog();
    EXPECT_NE(log.find("CM::StartSocketNThreads:Viewer 127.0.0.5:" + std::to_string(ui.Port()) +
                       " UI connection accepted"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("CM::StartSocketNThreads:Viewer 127.0.0.5:" + std::to_string(screen.Port()) +
                       " Screen connection accepted"),
              std::string::npos)
        << log;
    // In the log's own line format, like every line.
    const std::regex left("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\(0x[0-9a-f]{8}\\): "
                          "CM::Stop:Viewer 127\\.0\\.0\\.5:" +
                          std::to_string(ui.Port()) +
                          " left after (\\d+)\\.(\\d{3}) s, 9 bytes from viewer, 18 bytes to "
                          "viewer\r?\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(log, match, left)) << log;
    EXPECT_EQ(CountLines(" left after "), 1u);
    // The visit began before the set-up was seen complete and ended after the viewer
    // left: gaps the test measured itself, whatever the load.
    const DWORD length = std::stoul(match[1].str()) * 1000 + std::stoul(match[2].str());
    EXPECT_GE(length + 20, beforeClose - connected);
    EXPECT_LE(length, restarted - before);
}

// ---- The listener that is tried again while it cannot be made ------------------------

std::atomic<int> g_SocketError{0};

// A system out of sockets, as far as the listener can tell.
SOCKET WSAAPI NoSocket(int, int, int)
{
    WSASetLastError(g_SocketError);
    return INVALID_SOCKET;
}

HANDLE g_AcceptEntered = nullptr;
HANDLE g_AcceptGoOn = nullptr;

// An accept that stays inside until the test lets it go, as a thread stuck in the
// listener would.
SOCKET WSAAPI HeldAccept(SOCKET, sockaddr*, int*)
{
    SetEvent(g_AcceptEntered);
    WaitForSingleObject(g_AcceptGoOn, 30000);
    WSASetLastError(WSAECONNRESET);
    return INVALID_SOCKET;
}

// Each cause of a series is written once, with what it is, however often the main
// window's timer tries again; a ListenAddress changed meanwhile is a new series.
TEST_F(ViewerAccess, ARetryingListenerWritesEachCauseAndEachNewAddressOnce)
{
    const std::string every5 = ", trying again every 5 s";
    {
        SCOPED_TRACE("no socket to be had");
        vttest::UseFreshLog("relay_access_nosocket.log");
        g_SocketError = WSAENOBUFS;
        CSocketComm::SetSocketCall(&NoSocket);
        Configure("");
        host->Start();
        host->Start();
        CSocketComm::SetSocketCall(nullptr);
        EXPECT_EQ(host->LastStartResult(), START_RETRYING);
        EXPECT_EQ(vttest::LogMessages(),
                  (std::vector<std::string>{"Could not create socket",
                                            "CM::Start:Could not make a socket to listen with "
                                            "(error 10055)" + every5}));
    }
    for (const char* address : {"192.0.2.1", "192.0.2.2"}) {
        SCOPED_TRACE(address);
        vttest::UseFreshLog(std::string("relay_access_moved_") + address + ".log");
        // Edited in the settings file while the bridge tries: read by the next try.
        Configure("", address);
        host->Start();
        const std::string where = std::string(address) + ":5492";
        EXPECT_EQ(vttest::LogMessages(),
                  (std::vector<std::string>{
                      "SC::CreateListener:Could not bind socket",
                      "SC::CreateListener:Could not bind to " + where + " [WSAEADDRNOTAVAIL]",
                      "CM::Start:Could not listen on " + where + " (error 10049)" + every5}));
    }
    {
        SCOPED_TRACE("the listener still in use by another thread");
        vttest::UseFreshLog("relay_access_inuse.log");
        host->Stop();
        // A thread of ours inside the engine's listener (on another address) that the
        // listener's close cannot get out: the release of its socket is owed to it.
        CSocketComm& listener = host->Engine().PartsForTest().listener;
        ASSERT_TRUE(listener.CreateListener(true, 2, ntohl(inet_addr("127.0.0.3"))));
        ClientFrom caller;
        ASSERT_EQ(caller.Connect("127.0.0.1", "127.0.0.3"), 0);
        g_AcceptEntered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_AcceptGoOn = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        CSocketComm::SetAcceptCall(&HeldAccept);
        CSocketComm taken;
        std::thread inside([&] { listener.Accept(&taken, 0, true, false); });
        ASSERT_EQ(WaitForSingleObject(g_AcceptEntered, 10000), WAIT_OBJECT_0);
        // Every close of it meanwhile leaves the release to that thread, at once.
        CSocketComm::SetCloseWait(100);
        listener.Close();
        Configure("", "127.0.0.2");
        host->Start();
        EXPECT_EQ(host->LastStartResult(), START_RETRYING);
        std::vector<std::string> said;
        for (const std::string& line : vttest::LogMessages())
            if (line.compare(0, 10, "SC::Close:") != 0)
                said.push_back(line);
        SetEvent(g_AcceptGoOn);
        inside.join();
        CSocketComm::SetAcceptCall(nullptr);
        CloseHandle(g_AcceptEntered);
        CloseHandle(g_AcceptGoOn);
        CSocketComm::SetCloseWait(SC_CLOSE_WAIT_MS);
        EXPECT_EQ(said, (std::vector<std::string>{
                            "SC::CreateListener:Socket still in use by another thread",
                            "CM::Start:The listener is still in use by another thread" + every5}));
        // Once that thread has come out, the next try listens.
        host->Start();
        EXPECT_TRUE(host->WaitListening(10000)) << vttest::ReadLog();
        EXPECT_TRUE(vttest::LogContains("CM::Start:Listening on 127.0.0.2:5492 after "));
    }
}

}  // namespace
