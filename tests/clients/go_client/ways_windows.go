package main

import (
	"os/exec"
	"syscall"
)

// The ways a Go launcher on Windows sets up the updater's process.
func platformWay(how string, cmd *exec.Cmd) bool {
	const (
		detachedProcess       = 0x00000008
		createNewConsole      = 0x00000010
		createNewProcessGroup = 0x00000200
	)
	switch how {
	case "hide-window":
		cmd.SysProcAttr = &syscall.SysProcAttr{HideWindow: true}
	case "new-console":
		cmd.SysProcAttr = &syscall.SysProcAttr{CreationFlags: createNewConsole}
	case "detached":
		cmd.SysProcAttr = &syscall.SysProcAttr{CreationFlags: detachedProcess}
	case "process-group":
		cmd.SysProcAttr = &syscall.SysProcAttr{CreationFlags: createNewProcessGroup}
	default:
		return false
	}
	return true
}
