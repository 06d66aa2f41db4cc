// Outside XML checkers for the writers' output: python3-lxml and xmllint,
// run as child processes on a private temporary file.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "protocols/sip/conference_control/tests/conference_test_support.h"
#include "protocols/sip/conference_control/xml_namespaces.h"

namespace conference_test
{

namespace
{

using ConferenceControl::XmlNamespaces;

// argv[1] is the document, and argv[2] to argv[9] are namespace URIs bound to prefixes in the same
// order as the argument list in queryWithLxml. The script prints OK, or a single ERROR line while
// still exiting 0. Each line read from stdin is evaluated as string(XPath) and printed as hex, so
// newlines inside a value cannot split the output lines.
const char* const kScript = R"PY(
import sys, binascii
from lxml import etree
ns = {
 'c': sys.argv[2], 'ci': sys.argv[3], 'cis': sys.argv[4], 'msci': sys.argv[5],
 'msci2': sys.argv[6], 'mscp': sys.argv[7], 'msmcu': sys.argv[8], 'xsi': sys.argv[9],
}
data = open(sys.argv[1], 'rb').read()
try:
    root = etree.fromstring(data)
except Exception as e:
    print('ERROR ' + str(e).replace('\n', ' '))
    sys.exit(0)
print('OK')
for line in sys.stdin.read().split('\n'):
    if not line:
        continue
    value = root.xpath('string(' + line + ')', namespaces=ns)
    print(binascii.hexlify(value.encode('utf-8')).decode('ascii'))
)PY";

// mkstemp creates a unique file. If that fails, path stays empty, nothing is written, and the
// destructor unlinks nothing.
struct TempFile
{
    explicit TempFile(const std::string& text)
    {
        char name[] = "/tmp/confctl_xml_XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
        {
            path = name;
            size_t off = 0;
            while (off < text.size())
            {
                ssize_t n = write(fd, text.data() + off, text.size() - off);
                // Loops because write may take only part of the text; on an error the file is left
                // short.
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
            close(fd);
        }
    }
    ~TempFile()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
    std::string path;
};

// Runs argv with `input` on standard input and returns standard output.
std::string run(const std::vector<std::string>& argv, const std::string& input, int* status)
{
    // Standard input comes from one temp file and standard output goes to another, which is read
    // back after the child exits.
    TempFile in(input);
    TempFile out("");
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0)
    {
        // The child exits with 126 if a redirect fails and with 127 if execv fails. execv does no
        // PATH search, so argv[0] must be an absolute path.
        if (!freopen(in.path.c_str(), "r", stdin) || !freopen(out.path.c_str(), "w", stdout) ||
            !freopen("/dev/null", "w", stderr))
            _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    // Stays -1 if fork failed, and the output file is then read back empty.
    int st = -1;
    if (pid > 0)
        waitpid(pid, &st, 0);
    *status = st;
    std::ifstream f(out.path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Turns each pair of hex digits into one byte; a trailing odd digit is dropped.
std::string unhex(const std::string& hex)
{
    std::string s;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        s += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return s;
}

} // namespace

bool haveLxml()
{
    // Checks the interpreter before importing lxml, so a missing python3 fails quickly.
    return access("/usr/bin/python3", X_OK) == 0 &&
           std::system("/usr/bin/python3 -c 'import lxml.etree' >/dev/null 2>&1") == 0;
}

LxmlResult queryWithLxml(const std::string& xml, const std::vector<std::string>& xpaths)
{
    LxmlResult result;
    TempFile doc(xml);
    TempFile script(kScript);
    std::string queries;
    for (const auto& x : xpaths)
        queries += x + "\n";
    int status = 0;
    const std::string out = run({"/usr/bin/python3", script.path, doc.path, XmlNamespaces::kCccp,
                                 XmlNamespaces::kConferenceInfo, XmlNamespaces::kConferenceInfoSeparator,
                                 XmlNamespaces::kMsConfInfoExtensions, XmlNamespaces::kMsConfInfoExtensions2008,
                                 XmlNamespaces::kMsCccpExtensions, XmlNamespaces::kMsCommonMcuExtensions,
                                 XmlNamespaces::kXmlSchemaInstance},
                                queries, &status);
    std::istringstream lines(out);
    std::string line;
    // Empty output means the script never ran or died before printing.
    if (!std::getline(lines, line))
    {
        result.error = "no output from python3";
        return result;
    }
    // An ERROR line from the script becomes the error text, and parsed stays false.
    if (line != "OK")
    {
        result.error = line;
        return result;
    }
    result.parsed = true;
    while (std::getline(lines, line))
        result.values.push_back(unhex(line));
    return result;
}

bool xmllintAccepts(const std::string& xml)
{
    TempFile doc(xml);
    int status = 0;
    run({"/usr/bin/xmllint", "--noout", doc.path}, "", &status);
    // A status of -1 from a failed fork, or exit codes 126 and 127, all count as rejection.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace conference_test
