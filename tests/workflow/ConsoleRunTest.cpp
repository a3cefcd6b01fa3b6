// The console front end: the same run as the dialog's, without a window.
// Its log lines against an attended run's, the reason it prints for each
// failure, and a stop asked from outside (what SIGTERM does).
#include "RunFixture.h"

#include "updclient/UpdInterErrors.h"
#include "workflow/ConsoleFrontEnd.h"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

using namespace wftest;

namespace
{
// Captures standard output for the life of the object.
class StdoutCapture
{
public:
    StdoutCapture() : m_previous(std::cout.rdbuf(m_buffer.rdbuf())) {}
    ~StdoutCapture() { std::cout.rdbuf(m_previous); }
    std::string text() const { return m_buffer.str(); }

private:
    std::ostringstream m_buffer;
    std::streambuf* m_previous;
};

class ConsoleRunTest : public RunFixture
{
protected:
    // one unattended run on the console; its report in `out`
    int runConsole()
    {
        writeIni(folder, config);
        library.script(script);
        std::remove(folder.file("fake-script.txt.journal").c_str());
        StdoutCapture capture;
        ConsoleFrontEnd console;
        const int modal = console.runModal();
        EXPECT_TRUE(modal == wxID_OK || modal == wxID_CANCEL) << modal;
        consoleCode = console.m_eReturnCode;
        out = capture.text();
        return consoleCode;
    }

    // the lines both kinds of run have: no TRACE, none that names the mode,
    // and not the title and the run mode, which a process logs only once
    std::vector<std::string> commonLines() const
    {
        std::vector<std::string> lines;
        for (const std::string& line : log.lines())
        {
            if (line.rfind("TRACE ", 0) == 0 || line.find("(unattended)") != std::string::npos ||
                line.rfind("INFO Tool version", 0) == 0 || line.find(" mode") != std::string::npos)
            {
                continue;
            }
            lines.push_back(line);
        }
        return lines;
    }

    int consoleCode = 99;
    std::string out;
};
} // namespace

TEST_F(ConsoleRunTest, LogLinesAreTheAttendedRunsInTheSameOrder)
{
    const std::vector<std::pair<std::string, std::string>> scripts = {
        {"success", QUICK_SUCCESS},
        {"download failure", "errors=3 7 0\nstatus=1 1 1 100 40 1\nstatus=0 1 1 100 40 0\n"},
        {"find failure", "count=0\n"},
    };
    for (const auto& [name, text] : scripts)
    {
        SCOPED_TRACE(name);
        script = text;
        folder.write("target/payload/setup.bin", "new setup");
        log.clear();
        run();
        const std::vector<std::string> attended = commonLines();
        ASSERT_FALSE(attended.empty());

        folder.write("target/payload/setup.bin", "new setup");
        log.clear();
        runConsole();
        EXPECT_EQ(returnCode, consoleCode);
        // the reason line of a failure included
        EXPECT_EQ(attended, commonLines());
        EXPECT_TRUE(log.contains("INFO Download confirmed (unattended)"));
    }
}

TEST_F(ConsoleRunTest, EachLibraryErrorIsNamedWithItsDetailAndWhatItConcerns)
{
    struct Case
    {
        std::string codes;
        std::string expected;
    };
    const std::string url = "; URL https://updates.orvane.example/";
    const std::vector<Case> cases = {
        {"3 7 0", "network (APIErrorCode 3): curl 7, Couldn't connect to server" + url},
        {"3 60 0", "network (APIErrorCode 3): curl 60, SSL peer certificate or SSH remote key "
                   "was not OK" +
                       url},
        {"3 28 0", "network (APIErrorCode 3): curl 28, Timeout was reached" + url},
        {"4 22 503",
         "http (APIErrorCode 4): curl 22, HTTP response code said error, HTTP 503" + url},
        {"5 0 401", "server authentication (APIErrorCode 5): HTTP 401" + url},
        {"6 0 407", "proxy authentication (APIErrorCode 6): HTTP 407"},
        {"7 0 404", "signature (APIErrorCode 7): HTTP 404" + url},
        {"9 27 0", "hash (APIErrorCode 9): errno 27, File too large" + url},
        {"10 13 0", "disk (APIErrorCode 10): errno 13, Permission denied; folders Extract " +
                        folder.file("extract") + ", Target " + folder.file("target")},
        {"1 0 0", "bad argument (APIErrorCode 1)"},
        {"99 4 5", "unknown (APIErrorCode 99): PrimaryErrorCode 4, SecondaryErrorCode 5"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.codes);
        script = "init_result=0\nerrors=" + c.codes + "\n";
        log.clear();
        EXPECT_EQ(CQorDownloaderApp::RC_DOWNLOAD_FAILED, runConsole());
        const std::string reason = "failed at initUpdInterEx: " + c.expected + "; log file: none";
        EXPECT_NE(std::string::npos, out.find("find: failed\n" + reason + "\n")) << out;
        EXPECT_TRUE(log.contains("ERROR Run " + reason)) << log.text();
    }
}

TEST_F(ConsoleRunTest, ReasonNamesMirrorsWithoutCredentialsTheProxyAndThePlainHttpHint)
{
    config.url = "http://ann:secret@mirror.example:8080/orvane/?token=abc https://b.example/x#top";
    const std::string urls = "; URLs http://mirror.example:8080/orvane/, https://b.example/x";
    script = "init_result=0\nerrors=5 0 401\n";
    runConsole();
    EXPECT_NE(
        std::string::npos,
        out.find("failed at initUpdInterEx: server authentication (APIErrorCode 5): HTTP 401" +
                 urls + "; the password is never sent over plain http: use an https URL;"))
        << out;

    ::setenv("https_proxy", "http://pu:pp@proxy.example:3128", 1);
    script = "init_result=0\nerrors=6 0 407\n";
    runConsole();
    ::unsetenv("https_proxy");
    EXPECT_NE(std::string::npos,
              out.find("failed at initUpdInterEx: proxy authentication (APIErrorCode 6): HTTP 407; "
                       "proxy proxy.example:3128; log file"))
        << out;
    EXPECT_EQ(std::string::npos, log.text().find("secret"));
    EXPECT_EQ(std::string::npos, log.text().find("token"));
}

TEST_F(ConsoleRunTest, StopDuringTheDownloadEndsLikeAConfirmedCancel)
{
    script = "hold_file=" + folder.file("never") +
             "\nhold=1 1 1 100 30 1\nstop_after=2\nstopped=0 1 1 100 30 0\n";
    std::thread stopper(
        [this]
        {
            for (int i = 0; i < 400 && library.count("getStatusUpdInter") == 0; ++i)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            ConsoleFrontEnd::requestStop();
        });
    const int code = runConsole();
    stopper.join();
    EXPECT_EQ(CQorDownloaderApp::RC_USER_CANCELED, code);
    EXPECT_EQ(1, library.count("closeDownload"));
    EXPECT_EQ(1, library.count("closeUpdInter"));
    EXPECT_EQ("", missing({"INFO FindUpdate success", "WARN Stop requested: stopping the download",
                           "INFO Stopping download...", "INFO ...download stopped",
                           "WARN Download failure return code: -3"}));
    EXPECT_FALSE(log.containsPrefix("INFO Download stopped")) << "no final message path";
    EXPECT_NE(std::string::npos, out.find("download: canceled\n")) << out;
    EXPECT_EQ("new setup", folder.read("target/payload/setup.bin"));
    EXPECT_FALSE(folder.exists("dest"));
}

TEST_F(ConsoleRunTest, StopDuringTheFindStepStopsTheDownloadItStarts)
{
    script = "init_delay_ms=600\nstop_after=1\nstopped=0 1 1 100 0 0\n" + QUICK_SUCCESS;
    std::thread stopper(
        [this]
        {
            for (int i = 0; i < 400 && library.count("initUpdInterEx") == 0; ++i)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ConsoleFrontEnd::requestStop();
        });
    const int code = runConsole();
    stopper.join();
    EXPECT_EQ(CQorDownloaderApp::RC_USER_CANCELED, code);
    EXPECT_EQ("", missing({"WARN Stop requested: the download is stopped once the find step ends",
                           "INFO downloadUntil: 2.5.0", "INFO FindUpdate success",
                           "INFO Stopping download...", "INFO ...download stopped",
                           "WARN Download failure return code: -3"}));
    EXPECT_EQ(1, library.count("closeDownload"));
    EXPECT_FALSE(log.contains("INFO DownloadUpdate success"));
    EXPECT_FALSE(folder.exists("dest"));
}
