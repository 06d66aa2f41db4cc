#pragma once
// The RTMP benchmarks' nginx: the RTMP module serving one live application
// on a loopback port from a private directory, and the benchmark's one
// environment holding it.

#include <cstdlib>
#include <fstream>
#include <string>

#include "apps/quenda/protocols/rtmp/tests/rtmp_test_support.h"

namespace bench_rtmp {

// nginx in dir listening on the port: errorLevel for its error log, events:
// the events block's body.
inline bool startNginx(ChildProcess& nginx, const std::string& dir, uint16_t port,
                       const std::string& errorLevel, const std::string& events)
{
    std::ofstream conf(dir + "/nginx.conf");
    conf << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
            "daemon off;\nmaster_process off;\npid "
         << dir << "/nginx.pid;\nerror_log " << dir << "/error.log " << errorLevel << ";\nevents {" << events
         << "}\n"
            "rtmp { server { listen 127.0.0.1:"
         << port << "; chunk_size 4096;\n  application live { live on; } } }\n";
    conf.close();
    return nginx.start({"nginx", "-e", dir + "/error.log", "-p", dir, "-c", dir + "/nginx.conf"}) &&
           rtmp_test::waitForPort(port);
}

// The program's one Environment (with its nginx, dir and setUp()), set up
// at first use. nginx and the directory go at exit; the rest lives on for
// the socket layer, which is never torn down.
template <typename Environment>
Environment& environment()
{
    static Environment* made = nullptr;
    if (made == nullptr) {
        made = new Environment();
        std::atexit([] {
            made->nginx.stop();
            if (!made->dir.empty())
                runQuietly({"rm", "-rf", made->dir});
            made->dir.clear();
        });
        made->setUp();
    }
    return *made;
}

} // namespace bench_rtmp
