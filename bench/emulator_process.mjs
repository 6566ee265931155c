// The local cloud emulator in a process of its own, as the cloud would be, so that its CPU and
// event loop stay apart from the benchmark's.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

// Starts main.mjs and waits for the settings line it prints when ready.
export async function startEmulatorProcess(args = []) {
  const child = spawn(process.execPath, [new URL('../e2e/emulator/main.mjs', import.meta.url).pathname, ...args],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    new Promise((resolve) => lines.once('line', (line) => resolve([line]))),
    new Promise((_, reject) => child.once('exit', (code) => reject(new Error(`emulator exited with ${code}`)))),
  ]);
  return {
    info: JSON.parse(first),
    pid: child.pid,
    stop: () => new Promise((resolve) => {
      child.once('exit', resolve);
      child.kill('SIGTERM');
    }),
  };
}
