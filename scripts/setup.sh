# Shared set-up for the project's commands: system packages when missing, a virtual environment
# with the build tools, and the package built and installed into it (incrementally).
# Sourced by scripts/test.sh and scripts/run.sh; safe to run again and quick when nothing changed.
# Only what the main job needs is installed here; scripts/test.sh adds the test tooling.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
PY="$VENV/bin/python"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"

apt_install() {
  [ $# -gt 0 ] || return 0
  echo "installing system packages: $*" >&2
  local sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null
}

need_apt=()
command -v ccache >/dev/null 2>&1 || need_apt+=(ccache)
command -v g++ >/dev/null 2>&1 || need_apt+=(g++)
apt_install "${need_apt[@]+"${need_apt[@]}"}"

if [ ! -x "$PY" ]; then
  python3 -m venv "$VENV"
fi
stamp="$VENV/.tools-installed"
if [ ! -f "$stamp" ] || [ "$ROOT/pyproject.toml" -nt "$stamp" ] || [ "$ROOT/scripts/setup.sh" -nt "$stamp" ]; then
  "$PY" -m pip install -q --upgrade pip
  "$PY" -m pip install -q "scikit-build-core>=0.11" "cmake>=3.24" ninja
  touch "$stamp"
fi

# One build tree serves the package: build/<wheel tag>, reused between runs.
# The first build compiles some 500 files (minutes on two cores), so the compiler's progress is
# shown: on a terminal one line that counts up, elsewhere a line every 5%. The whole log is kept
# and printed only when the build fails.
install_package() {
  local log; log=$(mktemp)
  if ! "$PY" -m pip install -v --no-build-isolation --no-deps \
      -C cmake.define.OSTREL_WERROR="${OSTREL_WERROR:-OFF}" "$ROOT" 2>&1 \
      | tee "$log" | build_progress; then
    cat "$log" >&2; rm -f "$log"
    echo "building the package failed (the log is above)" >&2
    return 1
  fi
  rm -f "$log"
}

# Reads the build's output and shows ninja's "[done/total] ..." lines as progress on stderr.
build_progress() {
  local tty=0; [ -t 2 ] && tty=1
  awk -v tty=$tty '
    match($0, /\[[0-9]+\/[0-9]+\]/) {
      split(substr($0, RSTART + 1, RLENGTH - 2), n, "/")
      if (n[2] < 20) next
      pct = int(100 * n[1] / n[2])
      if (!started) { printf "compiling the C++ core (%d steps; first run only)\n", n[2] > "/dev/stderr"; started = 1 }
      if (tty) { printf "\r  %3d%%  %d/%d", pct, n[1], n[2] > "/dev/stderr" }
      else if (pct >= next_pct) { printf "  %3d%%  %d/%d\n", pct, n[1], n[2] > "/dev/stderr"; next_pct = pct - pct % 5 + 5 }
      fflush("/dev/stderr")
    }
    END { if (started && tty) printf "\n" > "/dev/stderr" }'
}
