# Installs the Debian packages a script needs and does not find, with one
# apt-get run. Sourced by the scripts in scripts/:
#
#   . "$(dirname "$0")/lib/install.sh"
#   need_command cmake cmake          # command, then the packages that bring it
#   need_file /usr/src/googletest/CMakeLists.txt googletest
#   need_python_module dbfread python3-dbfread
#   install_missing [APT-GET OPTION...]
#
# Nothing runs when everything is present; otherwise apt-get runs as root,
# through sudo for other users.

QUESSEL_MISSING_PACKAGES=()

need_command() {  # command package...
  local command=$1
  shift
  command -v "$command" >/dev/null || QUESSEL_MISSING_PACKAGES+=("$@")
}

need_file() {  # path package...
  local path=$1
  shift
  [ -e "$path" ] || QUESSEL_MISSING_PACKAGES+=("$@")
}

need_python_module() {  # module package...
  local module=$1
  shift
  /usr/bin/python3 -c "import $module" 2>/dev/null ||
    QUESSEL_MISSING_PACKAGES+=("$@")
}

# The C++ tool chain every build uses.
need_build_tools() {
  need_command cmake cmake
  need_command ninja ninja-build
  need_command g++ g++
}

# The Windows installer package: wixl builds it, msitools' msibuild marks
# what wixl cannot, msiinfo and msiextract read it back.
need_msi_tools() {
  need_command wixl wixl
  need_command msibuild msitools
  need_command msiinfo msitools
  need_command msiextract msitools
}

install_missing() {  # apt-get install options...
  [ ${#QUESSEL_MISSING_PACKAGES[@]} -eq 0 ] && return 0
  echo "== installing: ${QUESSEL_MISSING_PACKAGES[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  # Another apt-get or dpkg run may hold a lock: wait for it. The install
  # waits for dpkg's lock itself; the update is tried again.
  local wait=(-o DPkg::Lock::Timeout=600) try
  for try in $(seq 30); do
    "${sudo[@]}" apt-get "${wait[@]}" update -qq && break
    [ "$try" -lt 30 ] || return 1
    sleep 10
  done
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get "${wait[@]}" install -y -qq "$@" "${QUESSEL_MISSING_PACKAGES[@]}" >/dev/null
  QUESSEL_MISSING_PACKAGES=()
}
