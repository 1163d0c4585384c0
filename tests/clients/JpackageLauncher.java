// A launcher as a jpackage app: its native launcher runs the JVM in its own process. Each start
// appends "up" to app.log in the current directory. Once a file "start-updater" appears, it
// removes it and starts the updater it names ("plain:" first: with this process's environment as
// it is; otherwise with _JPACKAGE_LAUNCHER taken out, as docs/integrating.md says), then waits to
// be ended, at most 60 s.
import java.io.File;
import java.io.FileWriter;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

public class JpackageLauncher {
  public static void main(String[] args) throws Exception {
    try (FileWriter log = new FileWriter("app.log", true)) {
      log.write("up\n");
    }
    Path trigger = Path.of("start-updater");
    for (int i = 0; i < 600; ++i) {
      if (Files.exists(trigger)) {
        String updater = Files.readString(trigger).trim();
        Files.delete(trigger);
        boolean plain = updater.startsWith("plain:");
        if (plain) updater = updater.substring(6);
        ProcessBuilder pb = new ProcessBuilder(updater);
        pb.directory(new File("."));
        pb.redirectOutput(ProcessBuilder.Redirect.DISCARD);
        pb.redirectError(ProcessBuilder.Redirect.DISCARD);
        if (!plain) pb.environment().remove("_JPACKAGE_LAUNCHER");
        pb.start();
      }
      Thread.sleep(100);
    }
  }
}
