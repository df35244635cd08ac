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
install_package() {
  "$PY" -m pip install -q --no-build-isolation --no-deps \
    -C cmake.define.OSTREL_WERROR="${OSTREL_WERROR:-OFF}" "$ROOT"
}
