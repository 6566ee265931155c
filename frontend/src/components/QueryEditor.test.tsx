import React from 'react';
import { fireEvent, render, screen, within } from '@testing-library/react';

import { DataSource } from '../datasource';
import { Format, QueltQuery } from '../types';
import { QueryEditor } from './QueryEditor';

// Monaco does not run in jsdom: a plain textarea stands in for CodeEditor here, with the same
// callbacks. The real editor is covered by the browser test that loads the built module.js.
const mockActions: Array<{ keybindings?: number[]; run: (editor: unknown) => void }> = [];
jest.mock('@grafana/ui', () => {
  const mockReact = jest.requireActual('react');
  return {
    ...jest.requireActual('@grafana/ui'),
    CodeEditor: ({ value, onChange, onBlur, onEditorDidMount }: any) => {
      const ref = mockReact.useRef(null);
      mockReact.useEffect(() => {
        const editor = { getValue: () => ref.current.value, addAction: (a: any) => mockActions.push(a) };
        onEditorDidMount?.(editor, { KeyMod: { CtrlCmd: 2048 }, KeyCode: { Enter: 3 } });
      }, []);
      return mockReact.createElement('textarea', {
        ref,
        defaultValue: value,
        onChange: (e: any) => onChange?.(e.target.value),
        onBlur: (e: any) => onBlur?.(e.target.value),
      });
    },
  };
});

const QUERY: QueltQuery = { refId: 'A', rawSql: 'select 1', format: Format.Table };

function setup(query: QueltQuery = QUERY) {
  mockActions.length = 0;
  const onChange = jest.fn();
  const onRunQuery = jest.fn();
  render(<QueryEditor query={query} onChange={onChange} onRunQuery={onRunQuery} datasource={{} as DataSource} />);
  const textarea = within(screen.getByLabelText('Query text')).getByRole('textbox');
  return { onChange, onRunQuery, textarea };
}

describe('QueryEditor', () => {
  it.each([
    ['Time series', Format.TimeSeries],
    ['Table', Format.Table],
    ['Logs', Format.Logs],
  ])('"%s" writes format %d and runs the query', (label, format) => {
    const { onChange, onRunQuery } = setup({ ...QUERY, format: (format + 1) % 3 });
    fireEvent.click(within(screen.getByLabelText('Format')).getByLabelText(label));
    expect(onChange).toHaveBeenLastCalledWith({ ...QUERY, format });
    expect(onRunQuery).toHaveBeenCalledTimes(1);
  });

  it('shows a query saved without a format as the time series the back end reads it as', () => {
    setup({ refId: 'A', rawSql: 'select 1' });
    expect(screen.getByRole('radio', { name: 'Time series' })).toBeChecked();
  });

  it.each([
    ['the Run query button', () => fireEvent.click(screen.getByRole('button', { name: 'Run query' }))],
    ['leaving the editor', (textarea: HTMLElement) => fireEvent.blur(textarea)],
    [
      'Ctrl/Cmd+Enter',
      () => {
        const action = mockActions.find((a) => a.keybindings?.includes(2048 | 3));
        action!.run({ getValue: () => 'select 2' });
      },
    ],
  ])('%s writes the text and runs the query', (_, act) => {
    const { onChange, onRunQuery, textarea } = setup();
    fireEvent.change(textarea, { target: { value: 'select 2' } });
    expect(onChange).toHaveBeenLastCalledWith({ ...QUERY, rawSql: 'select 2' });
    expect(onRunQuery).not.toHaveBeenCalled();
    act(textarea);
    expect(onRunQuery).toHaveBeenCalledTimes(1);
  });

  it('leaving the editor without a change does not run the query again', () => {
    const { onRunQuery, textarea } = setup();
    fireEvent.blur(textarea);
    expect(onRunQuery).not.toHaveBeenCalled();
  });
});
