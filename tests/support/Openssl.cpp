/*
 * Makes short-lived test certificates by running the openssl program inside the test's directory,
 * so that plain file names suffice. An authority has to be made before the certificates it signs,
 * as its two files are read from the same directory.
 */
#include "tests/support/Openssl.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/ChildProcess.h"

bool Openssl(const std::string& dir, const std::vector<std::string>& args)
{
    // The shell receives `dir` as $0 and the arguments as "$@", so spaces in them need no quoting.
    // A failed cd also gives a nonzero exit code.
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec openssl \"$@\"", dir};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = RunProgram(argv);
    EXPECT_EQ(r.exitCode, 0) << "openssl " << args.at(0) << ": " << r.err;
    return r.exitCode == 0;
}

bool MakeAuthority(const std::string& dir, const std::string& name)
{
    return Openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name});
}

bool MakeCertificate(const std::string& dir, const std::string& name, const std::string& authority)
{
    // Clients that check an IP address look for it in this extension.
    std::ofstream(dir + "/" + name + ".ext") << "subjectAltName = IP:127.0.0.1\n";
    return Openssl(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                         name + ".key", "-out", name + ".csr", "-subj", "/CN=127.0.0.1"}) &&
           Openssl(dir, {"x509", "-req", "-in", name + ".csr", "-CA", authority + ".pem", "-CAkey", authority + ".key",
                         "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"});
}
