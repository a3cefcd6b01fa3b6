// System proxy discovery: the Linux proxy settings presented as the
// registry's two values, and the choice of a server from them with its log
// lines. The machine's own settings never count: every test clears the proxy
// variables, and GSettings runs on its in-memory backend (see main).
#include "platform/ProxySettings.h"
#include "proxy/C_Proxy.h"
#include "TestSupport.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

using platform::ProxySettings;
using qortest::LogCapture;
using qortest::LogEvent;

namespace
{
const char* const PROXY_VARIABLES[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "ftp_proxy",  "FTP_PROXY",  "all_proxy",   "ALL_PROXY",
                                       "no_proxy",   "NO_PROXY"};

// Clears every proxy variable for the test and puts the old values back.
class CleanProxyEnvironment
{
public:
    CleanProxyEnvironment()
    {
        for (const char* name : PROXY_VARIABLES)
        {
            if (const char* value = std::getenv(name))
                m_saved[name] = value;
            ::unsetenv(name);
        }
    }
    ~CleanProxyEnvironment()
    {
        for (const char* name : PROXY_VARIABLES)
            ::unsetenv(name);
        for (const auto& [name, value] : m_saved)
            ::setenv(name.c_str(), value.c_str(), 1);
        ProxySettings::fixValuesForTesting(std::nullopt);
    }
    CleanProxyEnvironment(const CleanProxyEnvironment&) = delete;
    CleanProxyEnvironment& operator=(const CleanProxyEnvironment&) = delete;

    void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

private:
    std::map<std::string, std::string> m_saved;
};

struct Snapshot
{
    long enableResult;
    unsigned long enable;
    long serverResult;
    std::wstring server;
};

Snapshot snapshot()
{
    ProxySettings settings;
    EXPECT_EQ(settings.open(), platform::PROXY_SETTINGS_SUCCESS);
    Snapshot result{0, 99, 0, L"<unset>"};
    result.enableResult = settings.queryNumber(L"ProxyEnable", result.enable);
    result.serverResult = settings.queryText(L"ProxyServer", result.server, 1023);
    return result;
}

std::wstring serverList()
{
    const Snapshot values = snapshot();
    EXPECT_EQ(values.enableResult, platform::PROXY_SETTINGS_SUCCESS);
    if (values.enable == 0)
        return L"<no proxy>";
    EXPECT_EQ(values.serverResult, platform::PROXY_SETTINGS_SUCCESS);
    return values.server;
}

struct Discovery
{
    bool result;
    std::wstring proxy;
    std::vector<LogEvent> events;
};

Discovery discover(const std::wstring& callerValue = L"")
{
    const LogCapture log;
    Discovery discovery{false, callerValue, {}};
    C_Proxy proxy;
    discovery.result = proxy.getProxyConfiguration(discovery.proxy);
    discovery.events = logEvents(log);
    return discovery;
}

Discovery discoverFixed(const ProxySettings::FixedValues& values,
                        const std::wstring& callerValue = L"")
{
    ProxySettings::fixValuesForTesting(values);
    Discovery discovery = discover(callerValue);
    ProxySettings::fixValuesForTesting(std::nullopt);
    return discovery;
}

ProxySettings::FixedValues enabledWith(const std::wstring& server)
{
    ProxySettings::FixedValues values;
    values.proxyEnable = 1;
    values.proxyServer = server;
    return values;
}

LogEvent warn(const std::wstring& text)
{
    return LogEvent{"WARN", text};
}
LogEvent trace(const std::wstring& text)
{
    return LogEvent{"TRACE", text};
}
LogEvent info(const std::wstring& text)
{
    return LogEvent{"INFO", text};
}

// The update URL (KARVO/URL of UpdInter.ini in the working folder) while it lives.
class UpdateUrl
{
public:
    explicit UpdateUrl(const std::string& url) { set(url); }
    ~UpdateUrl() { std::remove("UpdInter.ini"); }
    UpdateUrl(const UpdateUrl&) = delete;
    UpdateUrl& operator=(const UpdateUrl&) = delete;
    void set(const std::string& url) { std::ofstream("UpdInter.ini") << "[KARVO]\nURL=" << url << "\n"; }
};

// GNOME's proxy schemas in the in-memory settings backend, reset afterwards.
class DesktopProxy
{
public:
    static bool available()
    {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (source == nullptr)
            return false;
        GSettingsSchema* schema =
            g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
        if (schema == nullptr)
            return false;
        g_settings_schema_unref(schema);
        return true;
    }
    DesktopProxy() : m_root(g_settings_new("org.gnome.system.proxy")) {}
    ~DesktopProxy()
    {
        for (const char* key : {"mode", "use-same-proxy"})
            g_settings_reset(m_root, key);
        for (const auto& [protocol, settings] : m_protocols)
        {
            g_settings_reset(settings, "host");
            g_settings_reset(settings, "port");
            g_object_unref(settings);
        }
        g_object_unref(m_root);
    }
    DesktopProxy(const DesktopProxy&) = delete;
    DesktopProxy& operator=(const DesktopProxy&) = delete;

    void mode(const char* value) { g_settings_set_string(m_root, "mode", value); }
    void useSameProxy(bool value) { g_settings_set_boolean(m_root, "use-same-proxy", value); }
    void server(const std::string& protocol, const char* host, int port)
    {
        GSettings*& settings = m_protocols[protocol];
        if (settings == nullptr)
            settings = g_settings_new(("org.gnome.system.proxy." + protocol).c_str());
        g_settings_set_string(settings, "host", host);
        g_settings_set_int(settings, "port", port);
    }

private:
    GSettings* m_root;
    std::map<std::string, GSettings*> m_protocols;
};
} // namespace

TEST(ProxySettingsEnvironment, NothingSetMeansNoProxyAndNoServerValue)
{
    const CleanProxyEnvironment environment;
    const Snapshot values = snapshot();
    EXPECT_EQ(values.enableResult, platform::PROXY_SETTINGS_SUCCESS);
    EXPECT_EQ(values.enable, 0u);
    EXPECT_EQ(values.serverResult, platform::PROXY_SETTINGS_NOT_FOUND);
    EXPECT_EQ(values.server, L"<unset>");
}

TEST(ProxySettingsEnvironment, AllProxyAloneIsOneServerForEveryProtocol)
{
    CleanProxyEnvironment environment;
    environment.set("all_proxy", "socks5://user:secret@gate.example:1080/");
    EXPECT_EQ(serverList(), L"gate.example:1080");
}

TEST(ProxySettingsEnvironment, PerProtocolListStripsSchemesAndCredentials)
{
    CleanProxyEnvironment environment;
    environment.set("http_proxy", "http://user:p@ss@web.example:3128/path?x#y");
    environment.set("HTTPS_PROXY", " secure.example:8443 ");
    environment.set("all_proxy", "fallback.example:1");
    EXPECT_EQ(serverList(),
              L"http=web.example:3128;https=secure.example:8443;ftp=fallback.example:1");
}

TEST(ProxySettingsEnvironment, LowerCaseWinsAndAnEmptyVariableIsUnset)
{
    CleanProxyEnvironment environment;
    environment.set("HTTPS_PROXY", "upper.example:1");
    environment.set("https_proxy", "lower.example:2");
    EXPECT_EQ(serverList(), L"https=lower.example:2");
    environment.set("https_proxy", "");
    EXPECT_EQ(serverList(), L"https=upper.example:1");
    environment.set("FTP_PROXY", "[::1]:2121");
    EXPECT_EQ(serverList(), L"https=upper.example:1;ftp=[::1]:2121");
}

TEST(ProxySettingsEnvironment, AddressesThatWouldBreakTheListAreIgnored)
{
    CleanProxyEnvironment environment;
    environment.set("http_proxy", "evil;https=attacker:1");
    environment.set("ftp_proxy", "a=b");
    EXPECT_EQ(serverList(), L"<no proxy>");
    environment.set("https_proxy", "good.example:443");
    EXPECT_EQ(serverList(), L"https=good.example:443");

    EXPECT_EQ(platform::proxyHostPort("http://u:p@h:1/"), "h:1");
    EXPECT_EQ(platform::proxyHostPort("h"), "h");
    EXPECT_EQ(platform::proxyHostPort("http://"), "");
    EXPECT_EQ(platform::proxyHostPort("h 1"), "");
    EXPECT_EQ(platform::proxyHostPort(";;=="), "");
}

TEST(ProxySettingsText, ServerTextIsRefusedWhenLongerThanTheBuffer)
{
    ProxySettings::fixValuesForTesting(enabledWith(std::wstring(510, L'a')));
    ProxySettings settings;
    ASSERT_EQ(settings.open(), platform::PROXY_SETTINGS_SUCCESS);
    std::wstring text = L"kept";
    // 510 units and the terminator are 1022 bytes: they fit in 1023
    EXPECT_EQ(settings.queryText(L"ProxyServer", text, 1023), platform::PROXY_SETTINGS_SUCCESS);
    EXPECT_EQ(text.size(), 510u);

    ProxySettings::fixValuesForTesting(enabledWith(std::wstring(511, L'a')));
    ASSERT_EQ(settings.open(), platform::PROXY_SETTINGS_SUCCESS);
    text = L"kept";
    EXPECT_EQ(settings.queryText(L"ProxyServer", text, 1023), platform::PROXY_SETTINGS_MORE_DATA);
    EXPECT_EQ(text, L"kept");

    // a character outside the basic plane takes two units
    ProxySettings::fixValuesForTesting(enabledWith(std::wstring(509, L'a') + L"\U0001F600"));
    ASSERT_EQ(settings.open(), platform::PROXY_SETTINGS_SUCCESS);
    EXPECT_EQ(settings.queryText(L"ProxyServer", text, 1023), platform::PROXY_SETTINGS_MORE_DATA);
    ProxySettings::fixValuesForTesting(std::nullopt);
}

TEST(ProxyDiscovery, RegistryFailuresAreWarnedWithTheirCodes)
{
    ProxySettings::FixedValues unopened;
    unopened.openResult = 5;
    Discovery discovery = discoverFixed(unopened, L"caller");
    EXPECT_FALSE(discovery.result);
    EXPECT_EQ(discovery.proxy, L"caller");
    EXPECT_EQ(discovery.events, std::vector<LogEvent>{warn(L"RegOpenKeyEx error: 5")});

    discovery = discoverFixed(ProxySettings::FixedValues{}, L"caller");
    EXPECT_FALSE(discovery.result);
    EXPECT_EQ(discovery.proxy, L"caller");
    EXPECT_EQ(discovery.events,
              std::vector<LogEvent>{warn(L"RegQueryValueEx ProxyEnable key error: 2")});

    ProxySettings::FixedValues noServer;
    noServer.proxyEnable = 1;
    discovery = discoverFixed(noServer, L"caller");
    EXPECT_FALSE(discovery.result);
    EXPECT_EQ(discovery.proxy, L"caller");
    EXPECT_EQ(discovery.events,
              std::vector<LogEvent>{warn(L"RegQueryValueEx ProxyServer key error: 2")});

    discovery = discoverFixed(enabledWith(std::wstring(2000, L'x')), L"caller");
    EXPECT_FALSE(discovery.result);
    EXPECT_EQ(discovery.proxy, L"caller");
    EXPECT_EQ(discovery.events,
              std::vector<LogEvent>{warn(L"RegQueryValueEx ProxyServer key error: 234")});
}

TEST(ProxyDiscovery, DisabledProxyIsSilent)
{
    ProxySettings::FixedValues disabled;
    disabled.proxyEnable = 0;
    disabled.proxyServer = L"would.be:1";
    const Discovery discovery = discoverFixed(disabled, L"caller");
    EXPECT_FALSE(discovery.result);
    EXPECT_EQ(discovery.proxy, L"caller");
    EXPECT_TRUE(discovery.events.empty()) << qortest::describe(discovery.events);
}

TEST(ProxyDiscovery, OneServerWithoutProtocolIsShared)
{
    const Discovery discovery = discoverFixed(enabledWith(L"proxy.example:3128"));
    EXPECT_TRUE(discovery.result);
    EXPECT_EQ(discovery.proxy, L"proxy.example:3128");
    const std::vector<LogEvent> expected = {trace(L"l_wzProxy: proxy.example:3128"),
                                            info(L"Shared proxy server: proxy.example:3128")};
    EXPECT_EQ(discovery.events, expected) << qortest::describe(discovery.events);
}

TEST(ProxyDiscovery, OnlyTheHttpsEntryOfAListIsTaken)
{
    Discovery discovery = discoverFixed(
        enabledWith(L"http=web:80;https=secure:443;ftp=files:21;gopher=g:70;socks=s:1080"));
    EXPECT_TRUE(discovery.result);
    EXPECT_EQ(discovery.proxy, L"secure:443");
    const std::vector<LogEvent> expected = {
        trace(L"l_wzProxy: http=web:80;https=secure:443;ftp=files:21;gopher=g:70;socks=s:1080"),
        trace(L"http"),
        info(L"HTTPS proxy server: secure:443"),
        trace(L"ftp"),
        trace(L"gopher"),
        trace(L"socks")};
    EXPECT_EQ(discovery.events, expected) << qortest::describe(discovery.events);

    // without an https entry the caller's text stays, yet a proxy is in use
    discovery = discoverFixed(enabledWith(L"http=web:80;ftp=files:21"), L"");
    EXPECT_TRUE(discovery.result);
    EXPECT_EQ(discovery.proxy, L"");
    discovery = discoverFixed(enabledWith(L"http=web:80;ftp=files:21"), L"caller");
    EXPECT_EQ(discovery.proxy, L"caller");
}

TEST(ProxyDiscovery, LaterEntriesOverrideEarlierOnes)
{
    // protocols compare case-sensitively: HTTPS is a shared server
    Discovery discovery = discoverFixed(enabledWith(L"https=one:1;HTTPS=two:2"));
    EXPECT_EQ(discovery.proxy, L"two:2");
    EXPECT_EQ(discovery.events.back(), info(L"Shared proxy server: two:2"));

    // an empty entry between two ";" sets the proxy to empty text
    discovery = discoverFixed(enabledWith(L"https=one:1;;ftp=f:21"), L"caller");
    EXPECT_TRUE(discovery.result);
    EXPECT_EQ(discovery.proxy, L"");
    discovery = discoverFixed(enabledWith(L"https=one:1;;later:3"));
    EXPECT_EQ(discovery.proxy, L"later:3");

    // a ";" at the very end adds no entry
    discovery = discoverFixed(enabledWith(L"https=one:1;"));
    EXPECT_EQ(discovery.proxy, L"one:1");

    // an empty text has no entries
    discovery = discoverFixed(enabledWith(L""), L"caller");
    EXPECT_TRUE(discovery.result);
    EXPECT_EQ(discovery.proxy, L"caller");
    EXPECT_EQ(discovery.events, std::vector<LogEvent>{trace(L"l_wzProxy: ")});
}

TEST(ProxyDiscovery, SeparatorsOnlyNeitherCrashNorHang)
{
    const Discovery discovery = discoverFixed(enabledWith(L";=;==;"), L"caller");
    EXPECT_TRUE(discovery.result);
    // entries "", "=", "==": the last is protocol "" with server "="
    EXPECT_EQ(discovery.proxy, L"=");
    const Discovery many = discoverFixed(enabledWith(std::wstring(500, L';')), L"caller");
    EXPECT_TRUE(many.result);
    EXPECT_EQ(many.proxy, L"");
}

TEST(ProxyDiscovery, EndToEndFromTheEnvironment)
{
    CleanProxyEnvironment environment;
    environment.set("http_proxy", "http://web.example:80");
    environment.set("https_proxy", "http://alice:pw@secure.example:8443/");
    Discovery discovery = discover();
    EXPECT_TRUE(discovery.result);
    EXPECT_EQ(discovery.proxy, L"secure.example:8443");
    const std::vector<LogEvent> expected = {
        trace(L"l_wzProxy: http=web.example:80;https=secure.example:8443"), trace(L"http"),
        info(L"HTTPS proxy server: secure.example:8443")};
    EXPECT_EQ(discovery.events, expected) << qortest::describe(discovery.events);

    // a proxy name too long for the registry's buffer
    environment.set("https_proxy", std::string(2000, 'h') + ":1");
    discovery = discover(L"caller");
    EXPECT_FALSE(discovery.result);
    EXPECT_EQ(discovery.proxy, L"caller");
    EXPECT_EQ(discovery.events,
              std::vector<LogEvent>{warn(L"RegQueryValueEx ProxyServer key error: 234")});
}

TEST(ProxyUrlForScheme, EnvironmentAddressesAsWritten)
{
    CleanProxyEnvironment environment;
    EXPECT_EQ(platform::proxyUrlForScheme("https"), "");
    environment.set("HTTPS_PROXY", "http://alice:pw@secure.example:8443/");
    environment.set("http_proxy", "web.example:3128");
    EXPECT_EQ(platform::proxyUrlForScheme("https"), "http://alice:pw@secure.example:8443/");
    EXPECT_EQ(platform::proxyUrlForScheme("HTTP"), "http://web.example:3128");
    EXPECT_EQ(platform::proxyUrlForScheme("ftp"), "");
    environment.set("http_proxy", "");
    environment.set("all_proxy", "socks5h://gate:1080");
    EXPECT_EQ(platform::proxyUrlForScheme("http"), "socks5h://gate:1080");
    environment.set("all_proxy", "bad;value");
    EXPECT_EQ(platform::proxyUrlForScheme("http"), "");
}

TEST(ProxySettingsDesktop, ManualGnomeSettingsWhenTheEnvironmentHasNone)
{
    if (!DesktopProxy::available())
        GTEST_SKIP() << "GNOME's proxy schema is not installed";
    CleanProxyEnvironment environment;
    DesktopProxy desktop;
    desktop.server("http", "web.example", 8080);
    desktop.server("https", "secure.example", 443);
    desktop.server("socks", "s.example", 1080);
    desktop.useSameProxy(false);
    EXPECT_EQ(serverList(), L"<no proxy>"); // mode "none"

    desktop.mode("manual");
    EXPECT_EQ(serverList(), L"http=web.example:8080;https=secure.example:443;socks=s.example:1080");
    EXPECT_EQ(platform::proxyUrlForScheme("https"), "http://secure.example:443");
    EXPECT_EQ(discover().proxy, L"secure.example:443");

    // "use same proxy" only while no other protocol names another server
    desktop.useSameProxy(true);
    EXPECT_EQ(serverList(), L"http=web.example:8080;https=secure.example:443;socks=s.example:1080");
    desktop.server("https", "", 0);
    EXPECT_EQ(serverList(), L"web.example:8080");
    EXPECT_EQ(platform::proxyUrlForScheme("https"), "http://web.example:8080");

    // hosts that would break the list are ignored
    desktop.useSameProxy(false);
    desktop.server("http", "a;https=b", 1);
    EXPECT_EQ(serverList(), L"socks=s.example:1080");

    // any proxy variable wins over the desktop
    environment.set("ftp_proxy", "files.example:21");
    EXPECT_EQ(serverList(), L"ftp=files.example:21");
    EXPECT_EQ(platform::proxyUrlForScheme("https"), "");

    desktop.mode("auto");
    environment.set("ftp_proxy", "");
    EXPECT_EQ(serverList(), L"<no proxy>");
}

TEST(ProxyForTheUpdateUrl, TheServerShownIsTheOneTheLibraryUsesAndNoneMeansNoDialog)
{
    CleanProxyEnvironment environment;
    environment.set("http_proxy", "http://web.example:3128");
    UpdateUrl url("https://updates.example/orvane");
    // the library sends an https download direct: nothing to ask for
    Discovery discovery = discover(L"caller");
    EXPECT_FALSE(discovery.result);
    EXPECT_EQ(discovery.proxy, L"caller");
    EXPECT_TRUE(discovery.events.empty()) << qortest::describe(discovery.events);

    url.set("http://updates.example/orvane");
    discovery = discover();
    EXPECT_TRUE(discovery.result);
    EXPECT_EQ(discovery.proxy, L"web.example:3128");
    const std::vector<LogEvent> shared = {trace(L"l_wzProxy: web.example:3128"),
                                          info(L"Shared proxy server: web.example:3128")};
    EXPECT_EQ(discovery.events, shared) << qortest::describe(discovery.events);

    // no_proxy covering the host: direct again
    environment.set("no_proxy", "localhost, .EXAMPLE");
    EXPECT_FALSE(discover().result);
    environment.set("no_proxy", "other.test 10.0.0.0/8");
    EXPECT_TRUE(discover().result);

    // mirrors: the first one that goes through a proxy counts
    environment.set("https_proxy", "secure.example:8443");
    environment.set("no_proxy", "first.example");
    url.set("https://first.example/r  http://second.example/r");
    EXPECT_EQ(discover().proxy, L"web.example:3128");
    // a list whose choice already is the library's stays as it is
    url.set("https://second.example/r");
    discovery = discover();
    EXPECT_EQ(discovery.proxy, L"secure.example:8443");
    EXPECT_EQ(discovery.events.front(), trace(L"l_wzProxy: http=web.example:3128;https=secure.example:8443"));
}

TEST(ProxyForTheUpdateUrl, NoProxyIsReadAsLibcurlReadsIt)
{
    using platform::noProxyCovers;
    EXPECT_TRUE(noProxyCovers(" * ", "any.example"));
    EXPECT_TRUE(noProxyCovers("example.com", "Example.COM"));
    EXPECT_TRUE(noProxyCovers(".example.com", "a.b.example.com"));
    EXPECT_TRUE(noProxyCovers("example.com.", "a.example.com"));
    EXPECT_FALSE(noProxyCovers("example.com", "badexample.com"));
    EXPECT_FALSE(noProxyCovers("a.example.com", "example.com"));
    EXPECT_FALSE(noProxyCovers("*.example.com", "a.example.com")) << "no wildcards but the whole *";
    EXPECT_TRUE(noProxyCovers("a,10.0.0.0/8", "10.1.2.3"));
    EXPECT_FALSE(noProxyCovers("10.0.0.0/8", "11.0.0.1"));
    EXPECT_TRUE(noProxyCovers("192.168.1.7", "192.168.1.7"));
    EXPECT_FALSE(noProxyCovers("192.168.1.0/33", "192.168.1.7"));
    EXPECT_TRUE(noProxyCovers("fe80::/10", "[fe80::1]"));
    EXPECT_TRUE(noProxyCovers("[::1]", "::1"));
    EXPECT_FALSE(noProxyCovers("localhost", "127.0.0.1")) << "a name never covers an address";
    EXPECT_EQ(platform::proxyUrlForDestination("file:///srv/repo"), "");
}

TEST(ProxyForTheUpdateUrl, DesktopSettingsPerProtocol)
{
    if (!DesktopProxy::available())
        GTEST_SKIP() << "GNOME's proxy schema is not installed";
    CleanProxyEnvironment environment;
    DesktopProxy desktop;
    desktop.mode("manual");
    desktop.useSameProxy(false);
    desktop.server("http", "web.example", 8080);
    desktop.server("https", "secure.example", 443);
    UpdateUrl url("https://updates.example/");
    EXPECT_EQ(discover().proxy, L"secure.example:443");
    url.set("http://updates.example/");
    const Discovery discovery = discover();
    EXPECT_EQ(discovery.proxy, L"web.example:8080");
    EXPECT_EQ(discovery.events.back(), info(L"Shared proxy server: web.example:8080"));
    desktop.server("http", "", 0);
    EXPECT_FALSE(discover().result) << "no desktop proxy for http";
}

int main(int argc, char** argv)
{
    // the machine's own desktop settings must not reach the tests
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::testing::InitGoogleTest(&argc, argv);
    // nor a log configuration lying in the folder the tests start in
    const qortest::TempWorkDir dir;
    return RUN_ALL_TESTS();
}
