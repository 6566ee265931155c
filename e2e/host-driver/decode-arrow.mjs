#!/usr/bin/env node
// Decodes Arrow frame files and prints each as JSON (64-bit values as decimal text), one per
// line: `node decode-arrow.mjs FILE...`. Used by the frame encoder's tests as an outside reader.
import { readFileSync } from 'node:fs';
import { decodeFrame, toJson } from './frames.mjs';

for (const file of process.argv.slice(2)) {
  process.stdout.write(`${toJson(decodeFrame(readFileSync(file)))}\n`);
}
