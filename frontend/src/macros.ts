/** The macros the back end expands, with the help the editor shows for them. */
export interface Macro {
  /** The macro's name as written in SQL, with its "$__" prefix. */
  name: string;
  /** Its arguments, in order, as the help names them. */
  args: string[];
  /** What the back end writes in its place. */
  expansion: string;
}

export const MACROS: Macro[] = [
  {
    name: '$__timeFilter',
    args: ['col'],
    expansion: "col >= 'YYYY-MM-DD HH:MM:SS' AND col <= 'YYYY-MM-DD HH:MM:SS'",
  },
  { name: '$__timeFrom', args: ['col'], expansion: "col >= 'YYYY-MM-DD HH:MM:SS' (start of the range)" },
  { name: '$__timeTo', args: ['col'], expansion: "col <= 'YYYY-MM-DD HH:MM:SS' (end of the range)" },
  {
    name: '$__timeGroup',
    args: ['col', 'unit'],
    expansion:
      "the date parts of col from unit (minute, hour, day, month or year) upwards, as columns: datepart(col, 'mi') as col_minute, … datepart(col, 'yyyy') as col_year",
  },
];

export const macroSignature = ({ name, args }: Macro) => `${name}(${args.join(', ')})`;
