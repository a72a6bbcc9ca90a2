// Shared data set-up of the browser tests: a source enrolled with one of the
// tokens run.sh wrote, and batches sent to the backend as that source.
import assert from 'node:assert/strict';
import fs from 'node:fs';

export const backend = process.env.SKELMIR_BACKEND;
if (!backend) throw new Error('SKELMIR_BACKEND is not set; run the tests through run.sh');

// The path in the environment variable `name`; throws when it is unset.
export function enrollmentFileFrom(name) {
  const file = process.env[name];
  if (!file) throw new Error(`${name} is not set; run the tests through run.sh`);
  return file;
}

// Redeems the enrollment token in `enrollmentFile` for the source's ingest
// credential.
export async function enroll(enrollmentFile) {
  const token = JSON.parse(fs.readFileSync(enrollmentFile, 'utf8')).enrollment_token;
  const response = await fetch(`${backend}/api/v1/agent/enroll`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}` },
  });
  const body = await response.text();
  assert.equal(response.status, 201, body);
  return JSON.parse(body).credential;
}

// Sends one native batch with `credential` and waits for its acceptance.
export async function sendBatch(credential, batch) {
  const response = await fetch(`${backend}/api/v1/ingest/native`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${credential}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(batch),
  });
  const body = await response.text();
  assert.equal(response.status, 202, body);
}
