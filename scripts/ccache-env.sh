# Sourced by the build scripts: lets a fresh clone in another folder reuse the cache.
ZQ_ROOT=${ZQ_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export CCACHE_BASEDIR="$ZQ_ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=file_macro,time_macros,include_file_mtime,include_file_ctime,pch_defines
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
