# shellcheck shell=bash
# The Windows installer: quessel.exe and the README in Program Files\quessel,
# a starting config.json in ProgramData\quessel that upgrades and uninstalls
# keep (wixl cannot mark a component so; msibuild sets its attributes:
# 64-bit, never overwrite, permanent), the service and its event source,
# and the access list of the data folder. wixl writes neither the
# executable's version nor the service's failure actions: msibuild adds
# them. The File row carries the version of the executable's resource
# (the project's version and a 0), so that an upgrade replaces it rather
# than keep the older, versioned file; the service is restarted a minute
# after each of its first three failures in a day, also after ending with
# a status of its own, as "service install" sets it.
#
#   make_msi WINDOWS_BUILD_DIR SOURCE_ROOT MSI
make_msi() {
  local version stage msi=$3
  version=$(sed -n 's/^project(quessel VERSION \([0-9.]*\).*/\1/p' "$2/CMakeLists.txt")
  stage=$(mktemp -d)
  cp "$1/quessel.exe" "$2/README.md" "$2/packaging/config.json" \
    "$2/packaging/quessel.wxs" "$stage/"
  rm -f "$msi"
  (cd "$stage" && wixl -a x64 -D Version="$version" -o quessel.msi quessel.wxs)
  msibuild "$stage/quessel.msi" -q \
    "UPDATE \`Component\` SET \`Attributes\` = 400 WHERE \`Component\` = 'Settings'"
  msibuild "$stage/quessel.msi" -q \
    "UPDATE \`File\` SET \`Version\` = '$version.0' WHERE \`File\` = 'quessel.exe'"
  # Events: 1 install, 4 reinstall. Actions: 1 restart. ConfigType 4:
  # SERVICE_CONFIG_FAILURE_ACTIONS_FLAG.
  msibuild "$stage/quessel.msi" -q \
    "CREATE TABLE \`MsiServiceConfigFailureActions\` (\`MsiServiceConfigFailureActions\` CHAR(72) NOT NULL, \`Name\` CHAR(255) NOT NULL, \`Event\` SHORT NOT NULL, \`ResetPeriod\` LONG, \`RebootMessage\` CHAR(255), \`Command\` CHAR(255), \`Actions\` LONGCHAR, \`DelayActions\` LONGCHAR, \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`MsiServiceConfigFailureActions\`)"
  msibuild "$stage/quessel.msi" -q \
    "INSERT INTO \`MsiServiceConfigFailureActions\` (\`MsiServiceConfigFailureActions\`, \`Name\`, \`Event\`, \`ResetPeriod\`, \`Actions\`, \`DelayActions\`, \`Component_\`) VALUES ('RestartService', 'quessel', 5, 86400, '1[~]1[~]1', '60000[~]60000[~]60000', 'Program')"
  msibuild "$stage/quessel.msi" -q \
    "CREATE TABLE \`MsiServiceConfig\` (\`MsiServiceConfig\` CHAR(72) NOT NULL, \`Name\` CHAR(255) NOT NULL, \`Event\` SHORT NOT NULL, \`ConfigType\` LONG NOT NULL, \`Argument\` LONGCHAR, \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`MsiServiceConfig\`)"
  msibuild "$stage/quessel.msi" -q \
    "INSERT INTO \`MsiServiceConfig\` (\`MsiServiceConfig\`, \`Name\`, \`Event\`, \`ConfigType\`, \`Argument\`, \`Component_\`) VALUES ('RestartOnExitCode', 'quessel', 5, 4, '1', 'Program')"
  # The tables take effect in MsiConfigureServices, after the service is
  # made and before it starts.
  msibuild "$stage/quessel.msi" -q \
    "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)"
  mv "$stage/quessel.msi" "$msi"
  rm -rf "$stage"
}
