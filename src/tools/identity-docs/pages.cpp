#include "tools/identity-docs/pages.h"

namespace moxel::docs {
namespace {

constexpr char kIdentityDescription[] =
    R"(\fBidentity\fR creates, authorizes and manages the identities of the nodes of a storage
network: a certificate authority (CA) whose node ID is found by a proof\-of\-work search, and
an identity certificate issued by it. It also revokes CAs and leaf certificates, keeps a
revocation database, and generates many identities at once.
.PP
The read commands (\fBcertificate\-authority id\fR, both \fBextensions\fR commands,
\fBrevocations\fR, \fBversion\fR) and the summary of \fBbatch\-generate\fR print text for people
by default; \fB\-\-output json\fR prints one JSON object instead (a list for
\fBrevocations\fR), with keys in snake_case, bytes as lower\-case hex and times in RFC 3339.
\fBidentity \-\-version\fR is \fBidentity version\fR.
.SS Configuration
Every flag can also be set in the file \fBconfig.yaml\fR in the configuration directory
(\fB\-\-config\-dir\fR) and through an environment variable (see \fBENVIRONMENT\fR). The
command line wins over the environment, the environment over the file, and the file over the
default. Nested YAML sections name dotted flags:
.PP
.nf
log:
  level: warn
ca:
  cert\-path: /srv/identity/ca.cert
.fi
)";

constexpr char kIdentityExitStatus[] = R"(.TP
.B 0
success; also after printed help.
\fBbatch\-generate\fR also ends with 0 when it is stopped by its \fB\-\-count\fR or
\fB\-\-duration\fR, by closing its display or by an interrupt or termination signal.
.TP
.B 1
the command failed (the reason is logged at fatal level), or its settings or configuration
file could not be read.
.TP
.B 2
a usage error: unknown command or flag, bad flag value (such as an \fB\-\-output\fR other than
text or json), wrong number of arguments.
)";

constexpr char kIdentityEnvironment[] = R"(.TP
.B MOXEL_*
every setting: \fBMOXEL_\fR followed by the flag name in upper case, with dots and hyphens as
underscores (\fBMOXEL_LOG_LEVEL\fR for \fB\-\-log.level\fR, \fBMOXEL_CA_CERT_PATH\fR for
\fB\-\-ca.cert\-path\fR). An empty variable counts as unset.
.TP
.B MOXEL_LOG_NOTIME
when not empty, log entries carry no time.
.TP
.BR XDG_DATA_HOME ", " HOME
the default identity and configuration directory is
\fI${XDG_DATA_HOME:\-$HOME/.local/share}/moxel/identity\fR.
)";

constexpr char kIdentityFiles[] = R"(.TP
.IR <identity\-dir> / <service> /ca.cert ", " ca.key
a service's CA certificate chain and private key, as PEM; key files are created with mode
0600. Replaced files are kept as timestamped backups beside them.
.TP
.IR <identity\-dir> / <service> /identity.cert ", " identity.key
the service's identity: the leaf certificate chain and its key.
.TP
.I <config\-dir>/config.yaml
settings, read when present.
.TP
.I <config\-dir>/revocations.db
the default revocation database (an embedded store file; see \fBkvfile\fR(1)).
.TP
.I gen\-<difficulty>\-<n>.tar
an archive of \fBbatch\-generate\fR: a CA and an identity, mode 0600.
)";

constexpr char kIdentityExamples[] =
    R"(Create the identity of a service and print the node ID of its CA:
.PP
.nf
.RS
identity create storagenode
identity certificate\-authority id \-\-ca.cert\-path \e
    ~/.local/share/moxel/identity/storagenode/ca.cert
.RE
.fi
.PP
The same report for a script:
.PP
.nf
.RS
identity certificate\-authority id \-\-output json | python3 \-m json.tool
.RE
.fi
.PP
Have the network's signing service sign it:
.PP
.nf
.RS
identity authorize storagenode TOKEN
.RE
.fi
.PP
List the revocations a node has seen, and make 10 archives of difficulty 30 or more:
.PP
.nf
.RS
identity revocations storagenode \-\-output json
identity batch\-generate \-\-min\-difficulty 30 \-\-count 10 \-\-output\-dir /srv/ids
.RE
.fi
)";

constexpr char kIdentitySeeAlso[] = R"(.SH SEE ALSO
.BR identity\-signer (1),
.BR kvfile (1)
)";

constexpr char kSignerDescription[] =
    R"(\fBidentity\-signer\fR is a small certificate signing service for private networks and tests,
a stand\-in for the network's own. \fBsetup\fR makes a root CA and the service's own TLS
identity in a directory; \fBserve\fR then answers the signing requests of
\fBidentity authorize\fR: each token of the token file is accepted once, and the caller's CA
certificate comes back signed by the root.
.PP
A token is spent only when its signed answer is handed to the connection. Tokens are never
logged or stored in the clear: the store keeps their SHA\-256.
)";

constexpr char kSignerExitStatus[] = R"(.TP
.B 0
success; \fBserve\fR ends with 0 after an interrupt or termination signal. Also after printed
help.
.TP
.B 1
the command failed: files that cannot be read or made, an address that cannot be listened on,
a directory in use by another \fBserve\fR.
.TP
.B 2
a usage error: unknown command or flag, bad flag value, wrong number of arguments.
)";

constexpr char kSignerEnvironment[] = R"(.TP
.B MOXEL_LOG_NOTIME
when not empty, log entries carry no time.
)";

constexpr char kSignerFiles[] = R"(.TP
.IR <dir> /root.cert ", " root.key
the root CA that signs; the key is written last by \fBsetup\fR, mode 0600.
.TP
.IR <dir> /ca.cert ", " ca.key ", " identity.cert ", " identity.key
the service's own TLS identity.
.TP
.I <dir>/tokens.db
the tokens already spent, as their SHA\-256 (an embedded store file; see \fBkvfile\fR(1)).
.TP
.I tokens
the token file of \fB\-\-tokens\fR: one token a line; blanks around a token, empty lines and
lines starting with # are ignored.
)";

constexpr char kSignerExamples[] =
    R"(Make a service, serve it, and have a node's identity signed by it:
.PP
.nf
.RS
identity\-signer setup /srv/signer
identity\-signer serve \-\-dir /srv/signer \-\-addr 127.0.0.1:8888 \e
    \-\-tokens /srv/signer/tokens
identity authorize storagenode TOKEN \-\-signer.address 127.0.0.1:8888
.RE
.fi
)";

constexpr char kSignerSeeAlso[] = R"(.SH SEE ALSO
.BR identity (1),
.BR kvfile (1)
)";

constexpr char kKvfileDescription[] =
    R"(\fBkvfile\fR looks into the store files of the embedded engine that \fBidentity\fR uses for its
revocation database and \fBidentity\-signer\fR for its spent tokens, and, with \fBput\fR, writes
them.
.PP
Every command but \fBput\fR opens the file read\-only under a shared lock; \fBput\fR takes the
exclusive lock. A file in use by another process makes the command wait one second and fail.
With \fB\-\-hex\fR, keys, values and bucket names are given and printed as hex.
)";

constexpr char kKvfileExitStatus[] = R"(.TP
.B 0
success; also after printed help.
.TP
.B 1
the command failed (a file that cannot be opened, a damaged page, output that cannot be
written, an interrupt), or \fBcheck\fR found problems.
.TP
.B 2
a usage error: unknown command or flag, wrong number of arguments.
)";

constexpr char kKvfileFiles[] = R"(.TP
.I FILE
an embedded store file.
.TP
.I FILE.lock
its lock file, beside it, while a command has the file open.
)";

constexpr char kKvfileExamples[] =
    R"(Check the revocation database of a service and list what it holds:
.PP
.nf
.RS
kvfile check ~/.local/share/moxel/identity/storagenode/revocations.db
kvfile \-\-hex keys ~/.local/share/moxel/identity/storagenode/revocations.db revocations
.RE
.fi
)";

constexpr char kKvfileSeeAlso[] = R"(.SH SEE ALSO
.BR identity (1),
.BR identity\-signer (1)
)";

}  // namespace

bool AddPageTexts(std::string_view program, flags::ManInfo& info) {
  if (program == "identity") {
    info.description = kIdentityDescription;
    info.exit_status = kIdentityExitStatus;
    info.environment = kIdentityEnvironment;
    info.files = kIdentityFiles;
    info.examples = kIdentityExamples;
    info.extra = kIdentitySeeAlso;
    return true;
  }
  if (program == "identity-signer") {
    info.description = kSignerDescription;
    info.exit_status = kSignerExitStatus;
    info.environment = kSignerEnvironment;
    info.files = kSignerFiles;
    info.examples = kSignerExamples;
    info.extra = kSignerSeeAlso;
    return true;
  }
  if (program == "kvfile") {
    info.description = kKvfileDescription;
    info.exit_status = kKvfileExitStatus;
    info.environment = ".PP\nNo environment variable changes what \\fBkvfile\\fR does.\n";
    info.files = kKvfileFiles;
    info.examples = kKvfileExamples;
    info.extra = kKvfileSeeAlso;
    return true;
  }
  return false;
}

}  // namespace moxel::docs
