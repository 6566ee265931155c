import React from 'react';
import { fireEvent, render, screen } from '@testing-library/react';
import { DataSourceSettings } from '@grafana/data';

import { QueltOptions, QueltSecureOptions } from '../types';
import { ConfigEditor } from './ConfigEditor';

const JSON_DATA: QueltOptions = {
  region: 'eu-1',
  projectId: 'p1',
  database: 'db',
  queue: 'q',
};

function setup(overrides: Partial<DataSourceSettings<QueltOptions, QueltSecureOptions>> = {}) {
  const options = {
    jsonData: JSON_DATA,
    secureJsonFields: {},
    secureJsonData: {},
    ...overrides,
  } as DataSourceSettings<QueltOptions, QueltSecureOptions>;
  const onOptionsChange = jest.fn();
  render(<ConfigEditor options={options} onOptionsChange={onOptionsChange} />);
  const last = () => onOptionsChange.mock.lastCall?.[0] as DataSourceSettings<QueltOptions, QueltSecureOptions>;
  return { onOptionsChange, last };
}

describe('ConfigEditor', () => {
  it.each([
    ['Region', 'region', 'eu-2'],
    ['Project ID', 'projectId', 'p2'],
    ['Catalog', 'catalog', 'c'],
    ['Database', 'database', 'db2'],
    ['Queue', 'queue', 'q2'],
  ])('"%s" writes jsonData.%s and keeps the other settings', (label, key, value) => {
    const { last } = setup();
    fireEvent.change(screen.getByLabelText(label), { target: { value } });
    expect(last().jsonData).toEqual({ ...JSON_DATA, [key]: value });
    expect(last().secureJsonData).toEqual({});
  });

  it('"Engine" shows spark by default and writes jsonData.engine', () => {
    const { last } = setup();
    expect(screen.getByText('spark')).toBeInTheDocument();
    fireEvent.keyDown(screen.getByLabelText('Engine'), { key: 'ArrowDown' });
    fireEvent.click(screen.getByText('kavrinEngine'));
    expect(last().jsonData).toEqual({ ...JSON_DATA, engine: 'kavrinEngine' });
  });

  it.each([
    ['500', { rowLimit: 500 }],
    ['0', { rowLimit: 0 }],
    ['', {}],
  ])('"Row limit" %j writes %j over the saved limit', (text, expected) => {
    const { last } = setup({ jsonData: { ...JSON_DATA, rowLimit: 7 } });
    fireEvent.change(screen.getByLabelText('Row limit'), { target: { value: text } });
    expect(last().jsonData).toEqual({ ...JSON_DATA, ...expected });
  });

  it('"Row limit" refuses a negative number with a message and keeps the saved limit', () => {
    const { onOptionsChange } = setup({ jsonData: { ...JSON_DATA, rowLimit: 7 } });
    fireEvent.change(screen.getByLabelText('Row limit'), { target: { value: '-1' } });
    expect(onOptionsChange).not.toHaveBeenCalled();
    expect(screen.getByText('Enter a whole number: 0 for no limit')).toBeInTheDocument();
  });

  // Every case starts from a saved "10s": a valid entry replaces it, empty removes it, and an entry the back end
  // would refuse is flagged and leaves the saved value alone, as Row limit does.
  it.each([
    ['30', 30],
    ['2.5', 2.5],
    ['0', 0],
    ['5m', '5m'],
    ['1m30s', '1m30s'],
    ['1.5s', '1.5s'],
    [' 250ms ', '250ms'],
    ['1h2m3s4ms', '1h2m3s4ms'],
    ['', undefined],
    ['   ', undefined],
    ['5 minutes', 'invalid'],
    ['-3', 'invalid'],
    ['m', 'invalid'],
    ['1m30', 'invalid'],
    ['5d', 'invalid'],
    ['1e3', 'invalid'],
  ])('"Query timeout" %j → %j', (text, expected) => {
    const saved = { ...JSON_DATA, queryTimeout: '10s' };
    const { last } = setup({ jsonData: saved });
    fireEvent.change(screen.getByLabelText('Query timeout'), { target: { value: text } });
    const stored = last()?.jsonData ?? saved;
    const message = screen.queryByText('Enter seconds (30) or a duration such as 5m or 1m30s');
    if (expected === 'invalid') {
      expect(stored).toEqual(saved);
      expect(message).toBeInTheDocument();
    } else {
      const { queryTimeout: _saved, ...rest } = saved;
      expect(stored).toEqual(expected === undefined ? rest : { ...rest, queryTimeout: expected });
      expect(message).not.toBeInTheDocument();
    }
  });

  it.each([
    ['1m30s', '1m30s'],
    [45, '45'],
  ])('"Query timeout" shows the saved %j as %j', (queryTimeout, shown) => {
    setup({ jsonData: { ...JSON_DATA, queryTimeout } });
    expect(screen.getByLabelText('Query timeout')).toHaveValue(shown);
  });

  // Every case starts from a saved 10 minutes: a valid entry replaces it as a number, empty removes it, and an
  // entry the back end would refuse (it fails the whole data source) is flagged and leaves the saved value alone.
  it.each([
    ['30', 30],
    ['2.5', 2.5],
    ['.5', 0.5],
    [' 15 ', 15],
    ['0', 0],
    ['525600', 525600],
    ['', undefined],
    ['   ', undefined],
    ['-1', 'invalid'],
    ['abc', 'invalid'],
    ['1,5', 'invalid'],
    ['1e3', 'invalid'],
    ['10 min', 'invalid'],
    ['525601', 'invalid'],
  ])('"Reuse results for" %j → %j', (text, expected) => {
    const saved = { ...JSON_DATA, resultReuseMinutes: 10 };
    const { last } = setup({ jsonData: saved });
    fireEvent.change(screen.getByLabelText('Reuse results for'), { target: { value: text } });
    const stored = last()?.jsonData ?? saved;
    const message = screen.queryByText(/^Enter minutes from 0 to 525600/);
    if (expected === 'invalid') {
      expect(stored).toEqual(saved);
      expect(message).toBeInTheDocument();
    } else {
      const { resultReuseMinutes: _saved, ...rest } = saved;
      expect(stored).toEqual(expected === undefined ? rest : { ...rest, resultReuseMinutes: expected });
      expect(message).not.toBeInTheDocument();
    }
  });

  it.each([
    [undefined, '', false],
    [0.5, '0.5', false],
    ['10', '10', true],
  ])('"Reuse results for" shows the saved %j as %j, flagged: %j', (resultReuseMinutes, shown, flagged) => {
    setup({ jsonData: { ...JSON_DATA, resultReuseMinutes } as QueltOptions });
    expect(screen.getByLabelText('Reuse results for')).toHaveValue(shown);
    expect(screen.getByText('minutes')).toBeInTheDocument();
    expect(screen.queryByText(/^Enter minutes/) !== null).toBe(flagged);
  });

  it('"Reuse results for" saved as text clears its flag once a number is typed over it', () => {
    const { last } = setup({ jsonData: { ...JSON_DATA, resultReuseMinutes: '10' } as unknown as QueltOptions });
    fireEvent.change(screen.getByLabelText('Reuse results for'), { target: { value: '12' } });
    expect(last().jsonData).toEqual({ ...JSON_DATA, resultReuseMinutes: 12 });
    expect(screen.queryByText(/^Enter minutes/)).not.toBeInTheDocument();
  });

  it.each([
    ['Access key', 'ak'],
    ['Secret key', 'sk'],
  ])('"%s" goes to secureJsonData.%s only', (label, key) => {
    const { last } = setup();
    fireEvent.change(screen.getByLabelText(label), { target: { value: 'typed' } });
    expect(last().secureJsonData).toEqual({ [key]: 'typed' });
    expect(last().jsonData).toEqual(JSON_DATA);
  });

  // The Reset buttons come in the order of the fields: access key, then secret key.
  it.each([
    ['Access key', 'ak', 0],
    ['Secret key', 'sk', 1],
  ])('"%s" shows a saved key as configured, and its Reset clears that one alone', (label, key, reset) => {
    const { last } = setup({ secureJsonFields: { ak: true, sk: true } });
    expect(screen.getByLabelText(label)).toHaveValue('configured');
    fireEvent.click(screen.getAllByRole('button', { name: 'Reset' })[reset]);
    expect(last().secureJsonFields).toEqual({ ak: true, sk: true, [key]: false });
    expect(last().secureJsonData).toEqual({ [key]: '' });
  });

  // Plain keys of older set-ups: each moves to the secure settings unless a secure copy exists,
  // whose plain one is only dropped; no key is left in the plain settings.
  it.each([
    ['secret key', { sk: 'old-sk' }, {}, 'The secret key is stored in plain text', 'Move to secure settings', { sk: 'old-sk' }],
    ['access key', { ak: 'old-ak' }, {}, 'The access key is stored in plain text', 'Move to secure settings', { ak: 'old-ak' }],
    [
      'both keys',
      { ak: 'old-ak', sk: 'old-sk' },
      {},
      'The access key and the secret key are stored in plain text',
      'Move to secure settings',
      { ak: 'old-ak', sk: 'old-sk' },
    ],
    [
      'both keys, the secret one saved securely already',
      { ak: 'old-ak', sk: 'old-sk' },
      { sk: true },
      'The access key and the secret key are stored in plain text',
      'Move to secure settings',
      { ak: 'old-ak' },
    ],
    ['a secret key saved securely already', { sk: 'old-sk' }, { sk: true }, 'The secret key is stored in plain text', 'Remove plain keys', {}],
    [
      'both keys saved securely already',
      { ak: 'old-ak', sk: 'old-sk' },
      { ak: true, sk: true },
      'The access key and the secret key are stored in plain text',
      'Remove plain keys',
      {},
    ],
  ])('plain %s', (_, plain, secureJsonFields, title, button, secureJsonData) => {
    const { last } = setup({ jsonData: { ...JSON_DATA, ...plain }, secureJsonFields });
    expect(screen.getByText(title)).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: button }));
    expect(last().jsonData).toEqual(JSON_DATA);
    expect(last().secureJsonData).toEqual(secureJsonData);
  });

  it('no warning without plain keys', () => {
    setup({ secureJsonFields: { ak: true, sk: true } });
    expect(screen.queryByText(/stored in plain text/)).not.toBeInTheDocument();
  });

  it.each([
    [undefined, false, true],
    [false, false, true],
    [true, true, false],
  ])('"Decimals as numbers" saved as %j shows %j and a click writes %j', (saved, shown, written) => {
    const jsonData = saved === undefined ? JSON_DATA : { ...JSON_DATA, decimalsAsNumbers: saved };
    const { last } = setup({ jsonData });
    const toggle = screen.getByLabelText('Decimals as numbers');
    expect((toggle as HTMLInputElement).checked).toBe(shown);
    fireEvent.click(toggle);
    expect(last().jsonData).toEqual({ ...JSON_DATA, decimalsAsNumbers: written });
  });
});
