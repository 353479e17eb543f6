$ErrorActionPreference = 'Stop'
[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
$old = Get-ItemProperty -LiteralPath $env:MIRVAL_LEGACY_KEY -ErrorAction SilentlyContinue
if ($env:MIRVAL_RETIRE_ACTION -eq 'discover') {
  $own = Get-ItemProperty -LiteralPath 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\MIRVAL.KorundLauncher' -ErrorAction SilentlyContinue
  if ($own -and $own.InstallLocation -and $old -and $old.DisplayVersion -ceq '1.5.5' -and $old.UninstallString) {
    [Console]::Out.Write($own.InstallLocation + "`n" + $old.UninstallString + "`n")
  }
  exit 0
}
if ($env:MIRVAL_RETIRE_ACTION -cne 'finish') { throw 'Unknown retirement action' }
if (-not $old) { exit 0 }
if ($old.DisplayVersion -cne '1.5.5' -or $old.UninstallString -cne $env:MIRVAL_LEGACY_VALUE) {
  throw 'Electron registration changed'
}
if (Test-Path -LiteralPath $env:MIRVAL_LEGACY_EXE) { throw 'Electron executable still present' }
$exe = [System.IO.Path]::GetFullPath($env:MIRVAL_LEGACY_EXE)
$shell = New-Object -ComObject WScript.Shell
foreach ($name in 'DesktopDirectory', 'Programs') {
  $folder = [Environment]::GetFolderPath($name)
  if (-not $folder) { continue }
  $link = Join-Path $folder 'MIRVAL Launcher.lnk'
  $item = Get-Item -LiteralPath $link -Force -ErrorAction SilentlyContinue
  if (-not $item -or ($item.Attributes -band [System.IO.FileAttributes]::ReparsePoint)) { continue }
  $target = $shell.CreateShortcut($link).TargetPath
  if ($target -and [string]::Equals([System.IO.Path]::GetFullPath($target), $exe, [System.StringComparison]::OrdinalIgnoreCase)) {
    Remove-Item -LiteralPath $link -Force
  }
}
Remove-Item -LiteralPath $env:MIRVAL_LEGACY_KEY -Recurse -Force
exit 0
