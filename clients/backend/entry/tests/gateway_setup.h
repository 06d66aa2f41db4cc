#pragma once
// Setting up the gateway's surroundings in end-to-end tests: a conference
// server's certificate from the test CA, nginx in front from the deployed
// template, and the scripted peer connected as a conference server.

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clients/backend/entry/tests/gateway_process.h"
#include "clients/backend/entry/tests/peer_support.h"

namespace lanthorne_test {

// <name>.key and <name>.crt (CN=<name>) signed by the CA that makePki made in dir.
inline bool makeServerCertificate(const ScratchDir& dir, const std::string& name)
{
    return runShell("cd '" + dir.path() + "' && openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " +
                    name + ".csr -subj /CN=" + name + " >/dev/null 2>&1 && openssl x509 -req -in " + name +
                    ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -out " + name + ".crt -days 30 >/dev/null 2>&1") ==
           0;
}

// nginx on the HTTP port in front of the gateway's FastCGI and websocket
// ports, configured from the deployed template in nginxDir.
inline std::unique_ptr<GatewayProcess> startNginxFront(const ScratchDir& nginxDir, uint16_t httpPort, uint16_t fastCgi,
                                                       uint16_t websocket)
{
    std::string conf = readFile(SOURCE_ROOT + "/clients/configuration/nginx/lanthorne3.conf.template");
    conf = replaceAll(conf, "@PREFIX@", nginxDir.path());
    conf = replaceAll(conf, "@HTTP_PORT@", std::to_string(httpPort));
    conf = replaceAll(conf, "@FASTCGI_PORT@", std::to_string(fastCgi));
    conf = replaceAll(conf, "@WEBSOCKET_PORT@", std::to_string(websocket));
    conf = replaceAll(conf, "@UPLOAD_DIR@", nginxDir.path());
    writeFile(nginxDir.file("nginx.conf"), conf);
    return std::make_unique<GatewayProcess>(
        nginxDir, std::vector<std::string>{"/usr/sbin/nginx", "-p", nginxDir.path(), "-c", nginxDir.file("nginx.conf"),
                                           "-e", nginxDir.file("error.log")});
}

// The peer's connection `id` to the gateway's H2L port with <certificate>.crt
// from dir, answering pings from then on; whether it connected.
inline bool connectPeer(PythonPeer& peer, const ScratchDir& dir, const std::string& id, uint16_t h2lPort,
                        const std::string& certificate)
{
    const bool connected = peer({{"cmd", "connect"}, {"id", id}, {"port", h2lPort}, {"ca", dir.file("ca.crt")},
                                 {"cert", dir.file(certificate + ".crt")}, {"key", dir.file(certificate + ".key")}})["ok"] ==
                           true;
    if (connected)
        peer({{"cmd", "autopong"}, {"id", id}});
    return connected;
}

// curl's GET of the path on the loopback port (extra: curl's own options):
// the status, 0 when none came, and the body.
inline std::pair<int, std::string> httpGet(uint16_t port, const std::string& path, const std::string& extra = "")
{
    const std::string out = shell("curl -s -o - -w '\\n%{http_code}' " + extra + " 'http://127.0.0.1:" +
                                  std::to_string(port) + path + "'");
    const size_t last = out.rfind('\n');
    if (last == std::string::npos)
        return {0, ""};
    return {atoi(out.c_str() + last + 1), out.substr(0, last)};
}

} // namespace lanthorne_test
