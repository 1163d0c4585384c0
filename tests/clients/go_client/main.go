// A Go launcher for the real-client suites. It stages a build as the example launchers do (a
// temporary name, flushed, then renamed onto Launcher.bin), starts the updater one of the ways Go
// launchers do, and then stays running until the updater ends it, or exits at once.
//
//	go_client HOW stay|exit INSTALL_DIR DOWNLOADED_BUILD
//
// Run as the launcher itself (built, then copied under the launcher's name into INSTALL_DIR), or
// as a program that starts the updater of INSTALL_DIR and exits.
package main

import (
	"fmt"
	"io"
	"os"
	"os/exec"
	"path/filepath"
	"runtime"
	"time"
)

func stage(installDir, downloaded string) error {
	// On Linux a name ending in .exe, for FAT sticks mounted with showexec.
	part := filepath.Join(installDir, "Launcher.bin.part")
	if runtime.GOOS != "windows" {
		part += ".exe"
	}
	in, err := os.Open(downloaded)
	if err != nil {
		return err
	}
	defer in.Close()
	out, err := os.OpenFile(part, os.O_WRONLY|os.O_CREATE|os.O_TRUNC, 0o755)
	if err != nil {
		return err
	}
	if _, err = io.Copy(out, in); err == nil {
		err = out.Sync()
	}
	if cerr := out.Close(); err == nil {
		err = cerr
	}
	if err == nil {
		err = os.Rename(part, filepath.Join(installDir, "Launcher.bin"))
	}
	if err != nil {
		os.Remove(part)
	}
	return err
}

func main() {
	if len(os.Args) != 5 {
		fmt.Fprintln(os.Stderr, "usage: go_client HOW stay|exit INSTALL_DIR DOWNLOADED_BUILD")
		os.Exit(2)
	}
	how, mode, installDir, downloaded := os.Args[1], os.Args[2], os.Args[3], os.Args[4]
	if err := stage(installDir, downloaded); err != nil {
		fmt.Fprintln(os.Stderr, "staging failed:", err)
		os.Exit(1)
	}
	name := "update"
	if runtime.GOOS == "windows" {
		name = "update.exe"
	}
	cmd := exec.Command(filepath.Join(installDir, name))
	cmd.Dir = installDir
	var err error
	switch how {
	case "start":
		err = cmd.Start()
	case "pipe":
		if _, err = cmd.StdoutPipe(); err == nil {
			err = cmd.Start()
		}
	case "output":
		// Waits for the updater, which ends this launcher first.
		_, err = cmd.Output()
	default:
		if !platformWay(how, cmd) {
			fmt.Fprintln(os.Stderr, "no way", how)
			os.Exit(2)
		}
		err = cmd.Start()
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "starting the updater failed:", err)
		os.Exit(1)
	}
	if mode == "exit" {
		os.Exit(0)
	}
	for {
		time.Sleep(time.Second) // until the updater ends this launcher
	}
}
