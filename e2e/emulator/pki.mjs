// Test certificates for the emulator's HTTPS servers. Either reuses a directory that already holds
// ca.pem, server.pem and server-key.pem (as written by scripts/make-test-pki), or makes a fresh
// throw-away one with that script in a temporary directory that the caller removes on stop.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

export function loadPki(dir) {
  let created = false;
  if (!dir) {
    dir = mkdtempSync(join(tmpdir(), 'quelt-emulator-pki-'));
    created = true;
  }
  const caFile = join(dir, 'ca.pem');
  const certFile = join(dir, 'server.pem');
  const keyFile = join(dir, 'server-key.pem');
  if (![caFile, certFile, keyFile].every(existsSync)) {
    execFileSync(join(repoRoot, 'scripts', 'make-test-pki'), [dir], { stdio: ['ignore', 'ignore', 'inherit'] });
  }
  return {
    dir,
    caFile,
    certFile,
    keyFile,
    ca: readFileSync(caFile),
    cert: readFileSync(certFile),
    key: readFileSync(keyFile),
    // Removes the directory only when this module made it.
    cleanup() {
      if (created) rmSync(dir, { recursive: true, force: true });
    },
  };
}
