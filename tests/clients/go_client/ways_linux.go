package main

import (
	"os/exec"
	"syscall"
)

// The ways a Go launcher on Linux sets up the updater's process.
func platformWay(how string, cmd *exec.Cmd) bool {
	switch how {
	case "pdeathsig-kill": // the updater is killed when this launcher's thread ends
		cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	case "pdeathsig-term":
		cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGTERM}
	case "setsid":
		cmd.SysProcAttr = &syscall.SysProcAttr{Setsid: true}
	case "process-group":
		cmd.SysProcAttr = &syscall.SysProcAttr{Setpgid: true}
	default:
		return false
	}
	return true
}
